// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/ascii.h"

namespace quillery {

// Compares, lowers and trims text byte by byte without consulting the locale.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view TrimSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  // Empty or all spaces; substr() would throw on npos.
  if (first == std::string_view::npos) return {};
  // For "  Cover Image " the ends are 2 and 12, giving 11 bytes.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace quillery
