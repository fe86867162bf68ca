#pragma once
// Cover bytes → the text of column imageData: a baseline JPEG (IJG quality 80) of the cover
// fitted into 180 x 180, as one line of standard Base64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillery {

// Nothing when the bytes are not a decodable JPEG, PNG, TIFF or BMP image.
std::optional<std::string> MakeThumbnail(const std::uint8_t* data, std::size_t size);
inline std::optional<std::string> MakeThumbnail(const std::vector<std::uint8_t>& bytes) {
  return MakeThumbnail(bytes.data(), bytes.size());
}

}  // namespace quillery
