// SPDX-License-Identifier: GPL-3.0-or-later
// One walk over UTF-8 for every caller: what is a character, how many there are, where a text
// may be cut, and the conversions from UTF-16 and Windows-1252.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace quillery {
namespace {

const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(Utf8, WellFormedOnlyInShortestFormOutsideSurrogates) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t codePoints;  // each byte of an ill-formed sequence counts as one
    std::size_t utf16Units;
  };
  const Case cases[] = {
      {"", true, 0, 0},
      {"abc", true, 3, 3},
      {"\xC3\xA9", true, 1, 1},      // é
      {"\xE2\x82\xAC", true, 1, 1},  // €
      {kSmile, true, 1, 2},
      {"\xF4\x8F\xBF\xBF", true, 1, 2},   // U+10FFFF, the last code point
      {"\xC0\xAF", false, 2, 2},          // overlong "/"
      {"\xE0\x80\xAF", false, 3, 3},      // overlong "/" in three bytes
      {"\xF0\x80\x80\xAF", false, 4, 4},  // and in four
      {"\xED\xA0\x80", false, 3, 3},      // U+D800, a surrogate
      {"\xED\xBF\xBF", false, 3, 3},      // U+DFFF
      {"\xF4\x90\x80\x80", false, 4, 4},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false, 4, 4},
      {"\x80", false, 1, 1},  // a lone continuation byte
      {"\xC3", false, 1, 1},  // cut short at the end
      {"\xE2\x82", false, 2, 2},
      {"a\xFF"
       "b",
       false, 3, 3},
      {"\xE9t\xE9", false, 3, 3},  // Latin-1 «été»
      {"\xFF\xC3", false, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(CodePointCount(c.text), c.codePoints) << c.text;
    EXPECT_EQ(Utf16Length(c.text), c.utf16Units) << c.text;
  }
}

TEST(Utf8, CutsNeverSplitACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string byCodePoints, byUtf16Units;
  };
  const Case cases[] = {
      {"", 3, "", ""},
      {"abcd", 3, "abc", "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
      {"a" + kSmile + "b", 2, "a" + kSmile, "a"},  // the smile needs two units, one is left
      {"a" + kSmile + "b", 3, "a" + kSmile + "b", "a" + kSmile},
      {kSmile, 0, "", ""},
      {"\xE9\x80"
       "bc",
       2, "\xE9\x80", "\xE9\x80"},  // ill-formed bytes are one each
      {"ab\xE2\x82", 3, "ab\xE2", "ab\xE2"},
      // A title at the import's 256-character limit keeps its last four-byte character whole.
      {std::string(255, 'a') + kSmile + "tail", 256, std::string(255, 'a') + kSmile,
       std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutToCodePoints(c.text, c.limit), c.byCodePoints) << c.text << " " << c.limit;
    EXPECT_EQ(CutToUtf16Units(c.text, c.limit), c.byUtf16Units) << c.text << " " << c.limit;
  }
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
  const char32_t points[] = {0x0,    0x41,   0x7F,   0x80,    0x7FF,   0x800,   0xD7FF,
                             0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (char32_t cp : points) {
    std::string out;
    AppendUtf8(out, cp);
    char32_t back = 0;
    EXPECT_EQ(DecodeUtf8(out, 0, back), out.size()) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(back, cp);
    EXPECT_EQ(Utf8CharacterLength(out, 0), out.size());
  }
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("x\xC3\xA9", 1, cp), 2u);
  EXPECT_EQ(cp, U'\u00E9');
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80", 0, cp), 0u);
}

TEST(Utf8, FromUtf16AndWindows1252) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool bigEndian;
    std::string utf8;
  };
  const Case cases[] = {
      {"\0A\0b"s, true, "Ab"},
      {"A\0b\0"s, false, "Ab"},
      {"\0A\0\0\0B"s, true, "A"},           // ends at the first zero unit
      {"\xD8\x3D\xDE\x00"s, true, kSmile},  // a surrogate pair
      {"\x3D\xD8\x00\xDE"s, false, kSmile},
      {"\xD8\x3D\0A"s, true,
       "\xEF\xBF\xBD"
       "A"},                                                    // a high surrogate alone
      {"\xDE\x00\xD8\x3D"s, true, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the pair the wrong way round
      {"\0A\0"s, true, "A"},                                    // an odd last byte is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUtf16(c.bytes, c.bigEndian), c.utf8);

  EXPECT_EQ(Cp1252Character('a'), U'a');
  EXPECT_EQ(Cp1252Character(0x80), U'\u20AC');  // €
  EXPECT_EQ(Cp1252Character(0x92), U'\u2019');  // ’
  EXPECT_EQ(Cp1252Character(0x81), U'\u0081');  // unassigned: kept
  EXPECT_EQ(Cp1252Character(0xE9), U'\u00E9');  // Latin-1 from 0xA0
}

}  // namespace
}  // namespace quillery
