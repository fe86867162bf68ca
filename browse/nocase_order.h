// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// SQLite's NOCASE order, as the window's lists sort by it themselves.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace quillery {

// SQLite's NOCASE collation: bytes compared with ASCII capitals folded, up to the shorter
// length or a zero byte in both (the rest is not compared); equal so far, the shorter first.
inline int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int d =
        static_cast<unsigned char>(LowerAscii(a[i])) - static_cast<unsigned char>(LowerAscii(b[i]));
    if (d != 0) return d;
    if (a[i] == '\0') break;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The order of n texts under ORDER BY ... COLLATE NOCASE: NULL (a null `text(i)`) first, then
// CompareNoCase, all reversed when descending; equal keys by ascending `tie(i)`. Each key's
// first eight folded bytes are compared as one number, which decides most comparisons without
// leaving the array; a key with a zero byte among them is always compared whole, since NOCASE
// stops at a zero byte where a plain byte comparison would go on.
template <typename TextAt, typename TieAt>
std::vector<std::uint32_t> NoCaseOrder(std::size_t n, TextAt text, TieAt tie, bool descending) {
  struct Key {
    std::uint64_t prefix;
    std::int64_t tie;
    std::uint32_t index;
    bool isText;
    bool prefixDecides;  // no zero byte among the first eight
  };
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    Key& k = keys[i];
    k.index = static_cast<std::uint32_t>(i);
    k.tie = tie(i);
    const std::optional<std::string_view> t = text(i);
    k.isText = t.has_value();
    k.prefix = 0;
    k.prefixDecides = true;
    if (!t) continue;
    for (std::size_t b = 0; b < 8; ++b) {
      const char c = b < t->size() ? (*t)[b] : '\0';
      if (b < t->size() && c == '\0') k.prefixDecides = false;
      k.prefix = k.prefix << 8 | static_cast<unsigned char>(LowerAscii(c));
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    int c = int{a.isText} - int{b.isText};
    if (c == 0 && a.isText) {
      if (a.prefix != b.prefix && a.prefixDecides && b.prefixDecides)
        c = a.prefix < b.prefix ? -1 : 1;
      else
        c = CompareNoCase(*text(a.index), *text(b.index));
    }
    if (descending) c = -c;
    return c != 0 ? c < 0 : a.tie < b.tie;
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].index;
  return order;
}

}  // namespace quillery
