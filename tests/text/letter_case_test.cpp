// SPDX-License-Identifier: GPL-3.0-or-later
// Letter case beyond ASCII, the same under every process locale.
#include <gtest/gtest.h>

#include <string>

#include "text/letter_case.h"

namespace quillery {
namespace {

// Feeds one table of texts to Capitalise, UpperCase and LowerCase and compares the three results
// byte for byte. The rows cover word boundaries, letters outside ASCII, scripts without case and
// bytes that are not valid UTF-8. In "3d models" the digit opens the word, so the "d" stays small
// while the "m" after the space is raised.
TEST(LetterCase, WordsCapitalisedAndWholeTextsMapped) {
  const struct {
    std::string in, capitalised, upper, lower;
  } cases[] = {
      {"", "", "", ""},
      {"science fiction", "Science Fiction", "SCIENCE FICTION", "science fiction"},
      {"JOHN SMITH", "John Smith", "JOHN SMITH", "john smith"},
      {"jean-paul sartre", "Jean-Paul Sartre", "JEAN-PAUL SARTRE", "jean-paul sartre"},
      {"(Unknown)", "(Unknown)", "(UNKNOWN)", "(unknown)"},
      {"o'brien", "O'brien", "O'BRIEN", "o'brien"},
      {"\xC3\xA9mile zola", "\xC3\x89mile Zola", "\xC3\x89MILE ZOLA", "\xC3\xA9mile zola"},
      // ΑΘΗΝΑ
      {"\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91", "\xCE\x91\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1",
       "\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91", "\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC tokyo", "\xE6\x9D\xB1\xE4\xBA\xAC Tokyo",
       "\xE6\x9D\xB1\xE4\xBA\xAC TOKYO", "\xE6\x9D\xB1\xE4\xBA\xAC tokyo"},  // 東京 has no case
      {"a\tb\nc", "A\tB\nC", "A\tB\nC", "a\tb\nc"},
      {"3d models", "3d Models", "3D MODELS", "3d models"},
      {"bad \xff byte", "Bad \xff Byte", "BAD \xff BYTE", "bad \xff byte"},
      {"OEBPS/\xC3\x9C.XHTML", "Oebps/\xC3\x9C.Xhtml", "OEBPS/\xC3\x9C.XHTML",
       "oebps/\xC3\xBC.xhtml"},  // Ü
      {"\xC3\x9C\xED\xA0\x80", "\xC3\x9C\xED\xA0\x80", "\xC3\x9C\xED\xA0\x80",
       "\xC3\xBC\xED\xA0\x80"},  // a surrogate's bytes are kept
  };
  // Rows that change letters beyond ASCII need the C.UTF-8 locale: without it MapCase leaves those
  // letters alone and the expectations fail. A failed check prints its input and the loop goes on.
  for (const auto& c : cases) {
    EXPECT_EQ(Capitalise(c.in), c.capitalised) << c.in;
    EXPECT_EQ(UpperCase(c.in), c.upper) << c.in;
    EXPECT_EQ(LowerCase(c.in), c.lower) << c.in;
  }
}

}  // namespace
}  // namespace quillery
