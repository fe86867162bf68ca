// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// ASCII-only case and spacing. Keys compared with ASCII keywords (file types, XML names,
// column names) are lowered this way whatever the locale: a Turkish or Latin-1 locale must not
// turn "I" into anything but "i" nor touch the bytes of a UTF-8 sequence.
#include <string>
#include <string_view>

namespace quillery {

inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit (either case), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only A-Z are lowered; every other byte is kept.
std::string AsciiLower(std::string_view text);

// Equal when lowered with AsciiLower.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Spaces (U+0020 only) removed from both ends; a view into `text`, so keep `text` alive.
std::string_view TrimSpaces(std::string_view text);

}  // namespace quillery
