#pragma once
// Letter case for display and export texts, Unicode-aware whatever the user's locale.
#include <string>
#include <string_view>

namespace quillery {

// Each word's first letter in upper case and its other letters in lower case. A word begins
// after any character that is neither a letter, a digit nor an apostrophe, so «jean-paul» gives
// «Jean-Paul», «(unknown)» gives «(Unknown)» and «o'brien» gives «O'brien».
std::string Capitalise(std::string_view text);
// Unicode upper case of every letter.
std::string UpperCase(std::string_view text);

}  // namespace quillery
