// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Letter case for display and export texts and for comparing paths, Unicode-aware whatever the
// user's locale (simple one-to-one mappings of the C.UTF-8 tables; without them, ASCII only).
// A byte of ill-formed UTF-8 is kept as it is.
#include <string>
#include <string_view>

namespace quillery {

// Each word's first letter in upper case and its other letters in lower case. A word begins
// after any character that is neither a letter, a digit nor an apostrophe, so «jean-paul» gives
// «Jean-Paul», «(unknown)» gives «(Unknown)» and «o'brien» gives «O'brien».
std::string Capitalise(std::string_view text);
// Unicode upper case of every letter.
std::string UpperCase(std::string_view text);
// Unicode lower case of every letter; also how archive paths and ids are compared.
std::string LowerCase(std::string_view text);

}  // namespace quillery
