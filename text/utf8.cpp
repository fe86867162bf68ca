// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/utf8.h"

namespace quillery {

namespace {

// Walks UTF-8 and converts other encodings into it. DecodeUtf8 holds the rules for a well-formed
// sequence, and Utf8CharacterLength turns its refusal into a step of one byte, so the counting and
// cutting functions move forward on broken input and agree on what a character is. DecodeUtf16
// builds its output through AppendUtf8. This table serves Cp1252Character and is indexed by the
// byte minus 0x80.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// Returns the sequence's length, or 0 when it is ill-formed, in which case cp may hold a partial
// value. The index must lie inside the text, since the first byte is read unchecked. For C3 A9,
// the lead leaves 3, and 3 << 6 | 0x29 gives 0xE9.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses longer forms than needed: E0 80 AF decodes to 0x2F, below 0x800. Two-byte forms need
  // no test because leads start at C2, which already yields at least 0x80.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

std::size_t Utf8CharacterLength(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  char32_t cp;
  const std::size_t len = DecodeUtf8(text, i, cp);
  return len == 0 ? 1 : len;
}

bool IsValidUtf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string MendUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      // Each bad byte gets its own U+FFFD, so a cut-off E2 82 becomes two. The result can outgrow
      // the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// The code point is not checked; callers pass values up to 0x10FFFF outside the surrogate range.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += Utf8CharacterLength(text, i)) ++count;
  return count;
}

std::string_view CutToCodePoints(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < limit; ++taken)
    i += Utf8CharacterLength(text, i);
  return text.substr(0, i);
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = Utf8CharacterLength(text, i);
    // Four-byte sequences are exactly the code points above U+FFFF, which take a surrogate pair in
    // UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string_view CutToUtf16Units(std::string_view text, std::size_t units) {
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = Utf8CharacterLength(text, i);
    const std::size_t step = len == 4 ? 2 : 1;
    // Stops before a pair that would only half fit, so the result may be one unit short of the
    // limit.
    if (taken + step > units) break;
    taken += step;
    i += len;
  }
  return text.substr(0, i);
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return bigEndian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
  };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // Only the unpaired unit is replaced; the one after it is read afresh on the next turn.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

char32_t Cp1252Character(unsigned char byte) {
  // Outside 0x80 to 0x9F the byte's value is already its code point.
  return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

}  // namespace quillery
