#pragma once
// Bytes of a book file as UTF-8 text, for the encodings book tools wrote.
#include <string>
#include <string_view>

namespace quillery {

// Bytes as UTF-8 text: kept when valid UTF-8, otherwise read as Windows-1252.
std::string DecodeText(std::string_view bytes);

// The bytes up to their first zero byte, decoded as DecodeText does.
std::string DecodeTextUpToZero(std::string_view bytes);

// UTF-16 code units (two bytes each; an odd last byte is ignored) as UTF-8, up to the first zero
// unit; a surrogate that is not half of a pair becomes U+FFFD.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian);

}  // namespace quillery
