// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/comic_reader.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>

#include "import/isbn.h"
#include "import/text_normalise.h"
#include "import/xml_tree.h"
#include "import/zip_archive.h"
#include "text/ascii.h"
#include "text/letter_case.h"
#include "text/utf8.h"

namespace quillery {

// Traced: "12.5" stops at the dot and gives 12, "$1F" gives 31, "%101" gives 5 and "-$10" gives
// -16, while "$-10" gives 0 because a sign after the prefix is not a digit.
std::int64_t ComicInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The position moves past the sign even when it is "+", so the prefix test below sees the next
  // character.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  // HexDigitValue serves every base; the comparison with base ends the run at a digit too large
  // for it, so "%102" stops at the 2 and gives binary 10, which is 2.
  const auto digit = [base](char c) -> int {
    const int d = HexDigitValue(c);
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
  };
  // Saturates rather than overflowing on absurdly long digit runs.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (; i < text.size() && digit(text[i]) >= 0; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(digit(text[i]));
    // This is value * base + d > kMax rearranged so that the test itself cannot wrap. Once value
    // is kMax, every further digit keeps it there.
    value = value > (kMax - d) / base ? kMax : value * base + d;
  }
  const auto signedValue = static_cast<std::int64_t>(value);
  // value is at most kMax, so the negation cannot overflow; the lowest result is -kMax.
  return negative ? -signedValue : signedValue;
}

// A month without a year gives an empty text, and a year without a month stands alone. The year is
// copied as it is, with no check that it is a number.
std::string ComicDate(std::string_view year, std::string_view month) {
  if (year.empty()) return {};
  std::string date(year);
  if (month.empty()) return date;
  // Two characters: counted as characters, not bytes, should a month ever hold non-ASCII text.
  const std::string_view two = CutToCodePoints(month, 2);
  date += '-';
  if (CodePointCount(two) < 2) date += '0';
  date.append(two);
  return date;
}

void ReadComicArchive(ZipArchive& archive, BookMetadata& book) {
  // Only the root ComicInfo.xml counts; the path match ignores letter case, not folders.
  const auto comicInfo = archive.find("ComicInfo.xml");
  const std::string text = comicInfo ? archive.readText(*comicInfo, kMaxXmlDocumentBytes) : "";
  const auto doc = text.empty() ? std::nullopt : ParseXml(text);
  if (doc) {
    const int root = doc->root();
    const auto read = [&](std::string_view name) { return FindElementText(*doc, root, name); };
    const auto readEither = [&](std::string_view name, std::string_view fallback) {
      std::string value = read(name);
      return value.empty() ? read(fallback) : value;
    };
    book.title = read("Title");
    book.author = read("Writer");
    book.publisher = read("Publisher");
    book.genre = read("Genre");
    book.language = readEither("LanguageISO", "Language");
    book.identifier = readEither("BookID", "UniqueID");
    book.isbn = read("ISBN");
    book.rights = readEither("Rights", "Web");
    book.copyright = read("Copyright");
    // Number and count pass through local texts so that an absent element leaves the record's
    // value alone, whereas the text fields above are overwritten even with an empty one.
    const std::string number = read("Number");
    const std::string count = read("Count");
    const std::string year = read("Year");
    const std::string month = read("Month");
    if (!number.empty()) book.number = ComicInteger(number);
    if (!count.empty()) book.count = ComicInteger(count);
    book.date = ComicDate(year, month);
    // The first of Writer, Penciller, Inker and Colorist that holds text becomes the author.
    if (book.author.empty()) book.author = read("Penciller");
    if (book.author.empty()) book.author = read("Inker");
    if (book.author.empty()) book.author = read("Colorist");
    if (!book.language.empty()) book.language = LanguageName(book.language);
    // SplitIsbn receives the whole record, so it runs after both identifier and isbn have been
    // read.
    if (!book.identifier.empty()) SplitIsbn(book);
  }

  std::optional<std::size_t> cover, firstImage;
  const std::deque<ZipEntry>& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = entries[i].key;
    // The last dot may sit in a folder name: "v1.5/page" gives "5/page", which the slash test
    // below discards.
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view extension = std::string_view(key).substr(dot + 1);
    if (extension.find_first_of(" /") != std::string_view::npos) continue;
    if (extension != "jpg" && extension != "jpeg" && extension != "png" && extension != "webp")
      continue;
    // The search covers the whole path, so an image inside a folder named "covers" matches too. A
    // match ends the scan, even when firstImage is already set.
    if (key.find("cover") != std::string::npos || key.find("front") != std::string::npos) {
      cover = i;
      break;
    }
    if (!firstImage) firstImage = i;
  }
  if (!cover) cover = firstImage;
  // The choice rests on the path alone, so it is always the first entry of its path.
  if (cover) {
    // If this entry cannot be read, coverBytes stays as it was; no other image is tried.
    if (auto bytes = archive.read(*cover)) book.coverBytes = std::move(*bytes);
  }

  book.description = "Comic book file imported automatically.";
}

void ReadComicArchive(const std::string& path, BookMetadata& book) {
  ZipArchive archive(path);
  ReadComicArchive(archive, book);
}

}  // namespace quillery
