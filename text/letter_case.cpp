// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/letter_case.h"

#include <locale.h>
#include <wctype.h>

#include "text/unicode_locale.h"
#include "text/utf8.h"

namespace quillery {

namespace {

// Changes letter case by decoding UTF-8 one code point at a time, mapping it and encoding the
// result again. The three public functions share the MapEach walk and differ in the function they
// pass; Capitalise also carries state from one character to the next.
long MapCase(long cp, bool upper) {
  // ASCII maps the same in every table; archive paths are mostly ASCII and compared often.
  locale_t loc = cp < 0x80 ? static_cast<locale_t>(nullptr) : UnicodeCtypeLocale();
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
  locale_t loc = UnicodeCtypeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {
    // Without the tables, everything beyond ASCII counts as part of a word, so such a letter never
    // splits one.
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
    char32_t cp;
    const std::size_t length = DecodeUtf8(text, i, cp);
    if (length == 0) {
      out += text[i];  // a stray byte is kept as it is
      // The callback is not run for this byte, so Capitalise's word state carries across it.
      i += 1;
    } else {
      AppendUtf8(out, static_cast<char32_t>(fn(static_cast<long>(cp))));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  return MapEach(text, [](long cp) { return MapCase(cp, true); });
}

std::string LowerCase(std::string_view text) {
  return MapEach(text, [](long cp) { return MapCase(cp, false); });
}

std::string Capitalise(std::string_view text) {
  bool inWord = false;
  return MapEach(text, [&inWord](long cp) {
    const bool wordChar = InsideWord(cp);
    // Uses the state left by the previous character, so it must come before the update: in
    // "o'brien" the apostrophe keeps inWord true and the "b" stays small.
    const long mapped = wordChar ? MapCase(cp, !inWord) : cp;
    inWord = wordChar;
    return mapped;
  });
}

}  // namespace quillery
