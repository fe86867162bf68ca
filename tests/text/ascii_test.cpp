// SPDX-License-Identifier: GPL-3.0-or-later
// ASCII lowering and space trimming: the bytes beyond ASCII and the other white space are
// never touched, whatever the process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "text/ascii.h"

namespace quillery {
namespace {

TEST(Ascii, LowersOnlyAsciiLettersAndTrimsOnlySpaces) {
  struct Case {
    std::string text, lower, trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "   ", ""},
      {"EPUB", "epub", "EPUB"},
      {"  Cover Image ", "  cover image ", "Cover Image"},
      {"\tTab\n", "\ttab\n", "\tTab\n"},  // only U+0020 is a space here
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // «Été» keeps its É
      {"\xC9T\xC9", "\xC9t\xC9", "\xC9T\xC9"},  // a Latin-1 byte stays as it is
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space kept
      {std::string("A\0B ", 4), std::string("a\0b ", 4), std::string("A\0B", 3)},
  };
  // A single-byte locale whose tolower() would change 0xC9 must not matter.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string restore = previous ? previous : "C";
  std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(TrimSpaces(c.text), c.trimmed) << c.text;
    EXPECT_TRUE(EqualsIgnoringAsciiCase(c.text, c.lower)) << c.text;
  }
  std::setlocale(LC_CTYPE, restore.c_str());
  EXPECT_FALSE(EqualsIgnoringAsciiCase("cover", "covers"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
}

TEST(Ascii, Digits) {
  const std::string hex = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    EXPECT_EQ(HexDigitValue(hex[i]), values[i]) << hex[i];
    EXPECT_EQ(IsAsciiDigit(hex[i]), i < 10) << hex[i];
  }
  for (char c : std::string("gG/:@` \xB2\xD9"))  // around the ranges, and «²» in Latin-1
    EXPECT_EQ(HexDigitValue(c), -1) << c;
  EXPECT_FALSE(IsAsciiDigit('/'));
  EXPECT_FALSE(IsAsciiDigit(':'));
}

}  // namespace
}  // namespace quillery
