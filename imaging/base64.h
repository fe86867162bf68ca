// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding), the form in which the catalogue keeps
// cover thumbnails. Pure functions, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

// One line, padded with "=" to a multiple of four characters.
std::string EncodeBase64(const std::uint8_t* data, std::size_t size);
inline std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
  return EncodeBase64(bytes.data(), bytes.size());
}

// The bytes of a Base64 text in the standard alphabet. The padding may be left out; any other
// character (line breaks included: callers strip them first), "=" inside the text or a length
// that no encoder produces gives nothing.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace quillery
