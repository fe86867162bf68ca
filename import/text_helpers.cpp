/*
 * Compares, lower-cases and trims text without changing its input; the case functions share one
 * ASCII rule that leaves bytes from 0x80 up alone, and only LowerCase decodes those as UTF-8.
 */
#include "import/text_helpers.h"

#include <locale.h>
#include <wctype.h>

#include "import/utf8.h"

namespace quillery {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = UnicodeCtypeLocale();
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += LowerAscii(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = DecodeUtf8(text, i, cp);
    // A byte that does not decode is copied unchanged and stepped over singly, so malformed text
    // keeps its bytes and the loop still advances.
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Without a locale the character passes through in its original case.
    if (locale) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    AppendUtf8(out, cp);
    i += len;
  }
  return out;
}

std::string TrimSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  // Cannot be npos, since a non-space was found: "  a b " gives 2 and 4, so three characters stay.
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace quillery
