#pragma once
// Small text helpers the readers share: letter case and spaces.
#include <string>
#include <string_view>

namespace quillery {

// Lower case for paths and ids (beyond ASCII where the C.UTF-8 tables know the letter).
std::string LowerCase(std::string_view text);
// Lower case of the ASCII letters only; for keys compared with ASCII keywords.
std::string AsciiLower(std::string_view text);
// Whether the two texts are equal once their ASCII letters are lower-cased.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
// Spaces (U+0020 only) removed from both ends.
std::string TrimSpaces(std::string_view text);

}  // namespace quillery
