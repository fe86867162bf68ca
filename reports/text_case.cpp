/*
 * Maps letter case over UTF-8 text one code point at a time. A shared walker decodes each
 * sequence, hands the code point to a callback and encodes the answer, while malformed bytes are
 * copied through as they are. Upper casing treats each code point by itself; capitalising carries
 * a flag from one to the next, so it depends on the left to right order. Both use one C.UTF-8
 * locale made at first use, and fall back to ASCII letters when it cannot be created.
 */
#include "reports/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace quillery {

namespace {

// Case mapping needs Unicode tables whatever the user's locale; C.UTF-8 has them.
locale_t UnicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at text[i]; malformed bytes come back as -1, one byte long.
long Decode(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[i]);
  length = 1;
  if (b < 0x80) return b;
  // The lead byte's top bits give the number of bytes that follow: 0xC3 >> 5 is 6, so one; a stray
  // 0x80 matches nothing and gives -1.
  const int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return -1;
  // For bytes C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 makes 0xE9.
  long cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return cp;
}

void Encode(long cp, std::string& out) {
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

long MapCase(long cp, bool upper) {
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {
    if (upper && cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
    if (!upper && cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
    return cp;
  }
  const auto wc = static_cast<wint_t>(cp);
  return static_cast<long>(upper ? towupper_l(wc, loc) : towlower_l(wc, loc));
}

bool InsideWord(long cp) {
  if (cp == '\'' || cp == 0x2019) return true;
  if (cp < 0) return false;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {
    return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || cp >= 0x80;
  }
  return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

template <typename Fn>
std::string MapEach(std::string_view text, Fn fn) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    const long cp = Decode(text, i, length);
    if (cp < 0) {
      out.append(text.substr(i, length));
    } else {
      Encode(fn(cp), out);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  return MapEach(text, [](long cp) { return MapCase(cp, true); });
}

std::string Capitalise(std::string_view text) {
  bool inWord = false;
  return MapEach(text, [&inWord](long cp) {
    const bool wordChar = InsideWord(cp);
    // inWord still describes the previous code point here, so it must be updated after the
    // mapping. A digit also opens a word: "3D" becomes "3d".
    const long mapped = wordChar ? MapCase(cp, !inWord) : cp;
    inWord = wordChar;
    return mapped;
  });
}

}  // namespace quillery
