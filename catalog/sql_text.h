// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one way a text value enters an SQL statement: as a literal with every single quote
// doubled. Every statement in Quillery is built as one text, so every value goes through here.
#include <string>
#include <string_view>

namespace quillery {

// The value with each "'" doubled, without surrounding quotes: «O'Brien» → «O''Brien».
std::string SqlEscape(std::string_view value);

// The value as a complete literal: «O'Brien» → «'O''Brien'».
std::string SqlQuote(std::string_view value);

// Bytes as a BLOB literal: «a'b» → «X'612762'». For values that must keep every byte as given
// (a file's path, which need not be UTF-8), compared byte for byte.
std::string SqlBlob(std::string_view bytes);

}  // namespace quillery
