// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bytes of a book file as UTF-8 text, for the encodings book tools wrote (UTF-16 is in
// text/utf8.h).
#include <string>
#include <string_view>

namespace quillery {

// Bytes as UTF-8 text: kept when valid UTF-8, otherwise read as Windows-1252.
std::string DecodeText(std::string_view bytes);

// The bytes up to their first zero byte, decoded as DecodeText does.
std::string DecodeTextUpToZero(std::string_view bytes);

}  // namespace quillery
