// SPDX-License-Identifier: GPL-3.0-or-later
// The pure text rules: description cleanup, language names, genre keywords, ISBN splitting.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "import/genre_inference.h"
#include "import/isbn.h"
#include "import/text_normalise.h"
#include "text/ascii.h"
#include "text/letter_case.h"

namespace quillery {
namespace {

// Checks the import text rules with literal pairs of input and expected output, compared byte for
// byte, so non-ASCII text is spelled as UTF-8 escapes. The table tests pass each row through one
// function with EXPECT checks, so a failing row names its input and the later rows still run. The
// expected values pin present behaviour exactly, odd spellings included, and a changed rule shows
// up as a changed row. The last test repeats several rules from four threads at once and compares
// them with fixed answers.
struct TextCase {
  const char* in;
  const char* out;
};

// The rows also fix the order of the steps. Tags go before entities are decoded, so "5 &lt; 6"
// keeps its sign while "5 < 6" loses everything from the open bracket on. The ampersand is decoded
// before the angle brackets, so "&amp;lt;b&amp;gt;" ends as "<b>" and is not stripped as a tag.
TEST(CleanDescription, Table) {
  // Only exact tag spellings give line breaks, in either letter case: "<br/>" becomes a newline,
  // but "<br />" and "<p class=...>" are just removed. Newlines are then taken three at a time
  // from the left, each three becoming "\n\r": four give "\n\r\n" and six give "\n\r\n\r".
  // Trimming takes spaces at the ends but not newlines, so "\n text \n" stays whole.
  const TextCase cases[] = {
      {"", ""},
      {"<P>First</P><P>Second</P>", "\n\nFirst\n\r\nSecond\n\n"},
      {"<ul><li>One</li><li>Two</li></ul>", "\n\xE2\x80\xA2 One\n\n\xE2\x80\xA2 Two\n"},
      {"a<BR>b<br/>c<br />d", "a\nb\ncd"},
      {"<div>x</DIV>", "\nx\n"},
      {"<p class=\"x\">para</p>", "para\n\n"},
      {"Fish &amp; Chips", "Fish & Chips"},
      {"&AMP; &Nbsp;x", "& x"},
      {"5 &lt; 6", "5 < 6"},
      {"5 < 6", "5"},
      {"a > b", "a b"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&copy; &TRADE; &reg; &quot;q&quot; &#39;s&#39; &ndash; &mdash; &#8212;",
       "\xC2\xA9 \xE2\x84\xA2 \xC2\xAE \"q\" 's' \xE2\x80\x93 \xE2\x80\x94 \xE2\x80\x94"},
      {"**bold** URN:uuid:x", "bold uuid:x"},
      {"&#8220;Hi&#8221;", "\xE2\x80\x9CHi\xE2\x80\x9D"},
      {"&#x41;&#X41;&#65;", "AAA"},
      {"&#0; &#-5; &#xZZ; &#;", "&#0; &#-5; &#xZZ; &#;"},
      {"&#x110000;", "&#x110000;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#65 and more;", "A"},
      {"&# 66;&#+67;", "BC"},
      {"a &# b &#65", "a &# b &#65"},
      {"&#65;x&#65;", "AxA"},
      // An inserted character is not read again: "&#38;" gives "&", then "#65;" stays.
      {"&#38;#65;", "&#65;"},
      // The inner reference is part of a longer one that is passed over, yet decoding a later
      // copy of it replaces every copy, the inner one too.
      {"&#&#66; &#66;", "&#B B"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      // A surrogate pair written as two references is the one character it names.
      {"&#55357;&#56832;", "\xF0\x9F\x98\x80"},
      {"x&#xD83D;&#xDE00;y &#xd83d;&#56833;", "x\xF0\x9F\x98\x80y \xF0\x9F\x98\x81"},
      {"&#55357; &#55357;&#56832;", "\xEF\xBF\xBD \xF0\x9F\x98\x80"},
      {"&#56832;&#55357;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#55357;&#55357;&#56832;", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"&#55357;&#65;",
       "\xEF\xBF\xBD"
       "A"},
      {"&#55357;", "\xEF\xBF\xBD"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"one     two\t\tthree", "one two\t\tthree"},
      {"  padded  ", "padded"},
      {"\n text \n", "\n text \n"},
      {"a\n\n\n\nb", "a\n\r\nb"},
      {"a\n\n\n\n\nb", "a\n\r\n\nb"},
      {"a\n\n\n\n\n\nb", "a\n\r\n\rb"},
      {"x <b unclosed", "x"},
      {"\xC3\xA9t\xC3\xA9 &NDASH; caf\xC3\xA9", "\xC3\xA9t\xC3\xA9 \xE2\x80\x93 caf\xC3\xA9"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(CleanDescription(c.in), c.out) << "input: " << c.in;
}

TEST(CleanDescription, ManyDifferentReferencesAllDecoded) {
  // Far more distinct references than any real description holds: every one is still decoded.
  std::string text, expected;
  // The range runs from 0x4E00 to 0xC32F, which stays below the surrogates at 0xD800 and within
  // the code points that take three UTF-8 bytes. That is why one fixed encoding serves the whole
  // loop.
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 30000; ++cp) {
    text += "&#" + std::to_string(cp) + ";";
    // The code point is split into 4, 6 and 6 bits under the UTF-8 lead and continuation marks:
    // 0x4E00 gives E4 B8 80.
    expected += static_cast<char>(0xE0 | (cp >> 12));
    expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    expected += static_cast<char>(0x80 | (cp & 0x3F));
  }
  // A repeated reference after the long run of distinct ones checks that duplicates are still
  // decoded that late in the text.
  text += " &#65;&#65;";
  expected += " AA";
  EXPECT_EQ(CleanDescription(text), expected);
}

// After trimming and lowering the case, the first two letters decide, so "en-GB", "eng" and
// "English" share one answer and "slk" goes by "sl", not "sk". Text with no known start comes back
// untouched, outer spaces included, as " Klingon " shows, yet text of spaces alone gives an empty
// string.
TEST(LanguageName, Table) {
  const TextCase cases[] = {
      {" EN ", "English"},
      {"en-GB", "English"},
      {"pt_BR", "Portuguese"},
      {"zh-Hant", "Chinese"},
      {"eng", "English"},
      {"fra", "French"},
      {"rum", "Russian"},
      {"slk", "Slovenian"},
      {"English", "English"},
      {"Deutsch", "German"},
      {"Esperanto", "Spanish"},
      {"", ""},
      {"   ", ""},
      {"x", "x"},
      {" Klingon ", " Klingon "},
      {"de", "German"},
      {"fr", "French"},
      {"es", "Spanish"},
      {"it", "Italian"},
      {"nl", "Dutch"},
      {"sv", "Swedish"},
      {"da", "Danish"},
      {"no", "Norwegian"},
      {"fi", "Finnish"},
      {"pl", "Polish"},
      {"ru", "Russian"},
      {"ja", "Japanese"},
      {"ko", "Korean"},
      {"ar", "Arabic"},
      {"tr", "Turkish"},
      {"cs", "Czech"},
      {"el", "Greek"},
      {"he", "Hebrew"},
      {"hu", "Hungarian"},
      {"id", "Indonesian"},
      {"ro", "Romanian"},
      {"sk", "Slovak"},
      {"sl", "Slovenian"},
      {"uk", "Ukrainian"},
      {"vi", "Vietnamese"},
      {"\xC3\xA9n", "\xC3\xA9n"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(LanguageName(c.in), c.out) << "input: «" << c.in << "»";
}

// Keywords match inside words, as "war" does in "Software" and "love" in "Glove". When several
// genres match, a fixed order settles it: "Love in a Time of War" is History, not Romance, and
// "Vampires and magic" is Fantasy, not Horror. With no match the text is returned as it came,
// leading spaces included.
TEST(InferGenre, Table) {
  const TextCase cases[] = {
      {"Fiction / Science Fiction / Space Opera", "Science Fiction"},
      {"SCI-FI", "Science Fiction"},
      {"Love in a Time of War", "History"},
      {"Software Engineering", "History"},
      {"Award Winners", "History"},
      {"Glove Making", "Romance"},
      {"Namespaces in Practice", "Science Fiction"},
      {"Alienation", "Science Fiction"},
      {"Biography & Autobiography / Military", "History"},
      {"20th Century", "History"},
      {"Relationships", "Romance"},
      {"Crime fiction", "Thriller"},
      {"Epic poetry", "Fantasy"},
      {"Memoirs", "History"},
      {"Ghost stories", "Horror"},
      {"Vampires and magic", "Fantasy"},
      {"Cooking", "Cooking"},
      {"  Poetry", "  Poetry"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(InferGenre(c.in), c.out) << "input: " << c.in;
}

// A recognised ISBN moves across: the identifier is emptied and an ISBN already there is
// overwritten, as the "old" rows show. The "urn:isbn:" prefix is dropped in either case, while the
// plain "ISBN" word and the hyphens stay and just the outer spaces go. Other identifiers leave
// both fields alone.
TEST(SplitIsbn, Table) {
  struct Case {
    const char* identifier;
    const char* isbnBefore;
    const char* identifierAfter;
    const char* isbnAfter;
  } cases[] = {
      {"urn:isbn:9780123456789", "", "", "9780123456789"},
      {"URN:ISBN:9780123456789", "old", "", "9780123456789"},
      {" ISBN 978-0-12-345678-9 ", "old", "", "ISBN 978-0-12-345678-9"},
      {"urn:uuid:1234", "kept", "urn:uuid:1234", "kept"},
      {"calibre:12", "", "calibre:12", ""},
  };
  for (const Case& c : cases) {
    BookMetadata book;
    book.identifier = c.identifier;
    book.isbn = c.isbnBefore;
    SplitIsbn(book);
    EXPECT_EQ(book.identifier, c.identifierAfter) << c.identifier;
    EXPECT_EQ(book.isbn, c.isbnAfter) << c.identifier;
  }
}

TEST(TextRules, SafeFromManyThreads) {
  const std::string description = "<p>&#8220;Hi&#8221; &amp; bye</p>";
  // Worked out before any thread starts, so the threads share it read-only and compare against a
  // single-threaded result.
  const std::string expected = CleanDescription(description);
  std::vector<std::thread> threads;
  // One counter per thread: no two threads write the same element, so no lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (CleanDescription(description) != expected) ++failures[t];
        if (LanguageName("fr-CA") != "French") ++failures[t];
        if (InferGenre("Space") != "Science Fiction") ++failures[t];
        if (LowerCase("\xC3\x9C") != "\xC3\xBC") ++failures[t];
      }
    });
  }
  // Joining first makes the counters complete and lets this thread read them without a race.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace quillery
