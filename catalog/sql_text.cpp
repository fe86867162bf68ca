// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/sql_text.h"

namespace quillery {

std::string SqlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string SqlQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 10);
  out.push_back('\'');
  out += SqlEscape(value);
  out.push_back('\'');
  return out;
}

std::string SqlBlob(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two digits for each byte, plus the X and the two quotes.
  out.reserve(2 * bytes.size() + 3);
  out += "X'";
  // Unsigned, so that a byte of 0x80 or more gives an index from 8 to 15 and not a negative one:
  // 0xC3 becomes "C3".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  out.push_back('\'');
  return out;
}

}  // namespace quillery
