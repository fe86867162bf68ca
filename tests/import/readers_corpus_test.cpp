// SPDX-License-Identifier: GPL-3.0-or-later
// The EPUB and comic readers on real files that nobody here wrote. The expected values follow
// our reading rules; where other tools read a file differently, the comment says why.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "import/comic_reader.h"
#include "import/epub_reader.h"
#include "import/zip_archive.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

// A null title or author means that the row does not check that field, while "" means that the
// field has to be empty. The other strings are compared without such a check and must not be null.
struct CorpusCase {
  const char* file;
  const char* title;
  const char* author;
  const char* language;
  const char* identifier;
  const char* isbn;
  const char* coverEntry;  // what FindEpubCover gives; "" for none
  std::size_t coverBytes;  // the size of that entry; 0 when the archive has no such entry
};

const CorpusCase kEpubs[] = {
    {"SmokeTest-EPUB2.epub", "SmokeTest - EPUB 2", "Ric Wright", "English",
     "org.readium.smoketest.epub2", "",
     // The meta cover names no item, so the guide's cover page is the reference: an XHTML page,
     // which makes no thumbnail (other tools fall back to an image).
     "xhtml/titlepage.xhtml", 462},
    {"The Golden Harpoon; Or, Lost Among the Floes A Story of the Whaling Grounds.epub",
     "The Golden Harpoon / Lost Among the Floes", "Roger Starbuck", "English",
     "http://www.gutenberg.org/64999", "",
     "OEBPS/@public@vhost@g@gutenberg@html@files@64999@64999-h@images@cover.jpg", 145584},
    {"The Incomplete Theft - Ralph Burke.epub", "The Incomplete Theft", "Ralph Burke", "English",
     "URI:http://www.gutenberg.org/65659", "", "cover.jpeg", 56756},
    {"accessible_epub_3.epub", "Accessible EPUB 3", "Matt Garrish", "English", "", "9781449328030",
     "EPUB/covers/9781449328030_lrg.jpg", 820269},
    {"alice.epub", "Alice's Adventures in Wonderland", "Lewis Carroll", "English",
     "edu.nyu.itp.future-of-publishing.alice-in-wonderland", "", "OPS/images/cover_th.jpg", 36192},
    {"basic-v3plus2.epub", "Your title here", "Hingle McCringleberry", "English",
     "urn:uuid:fe93046f-af57-475a-a0cb-a0d4bc99ba6d", "", "EPUB/images/cover.jpg", 713504},
    {"childrens-literature.epub", "Children's Literature", "Charles Madison Curry", "English",
     "http://www.gutenberg.org/ebooks/25545", "", "EPUB/images/cover.png", 41134},
    {"epub3.epub", "zip", "Unknown", "English", "uuid:ba6bf14c-3384-4cb4-97ba-2bf1c9267338", "",
     "cover.jpeg", 1638},
    // No declaration and no cover-like name: the first image in archive order.
    {"haruko-jpeg.epub",
     "\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xB3\xE3\x81\x95\xE3\x82\x93\xE3\x81\xAE"
     "\xE5\xBD\xBC\xE6\xB0\x8F",
     "", "Japanese", "urn:uuid:ACA8C671-6C1F-1014-8433-7416564D7508", "", "OPS/images/01.jpg",
     197892},
    {"hefty-water.epub", "Hefty Water", "Author", "English",
     "code.google.com.epub-samples.hefty.water", "", "", 0},
    // A bare ISBN without "isbn" in it stays an identifier.
    {"indexing-for-eds-and-auths-3f.epub",
     "Indexing for Editors and Authors: A Practical Guide to Understanding Indexes", "Fred Leise",
     "English", "9781573878296", "", "EPUB/images/9781573878296.jpg", 54362},
    {"internallinks.epub", nullptr, "", "Japanese", "urn:uuid:e9f75adf-f0a2-4a30-b113-b146871f16e5",
     "", "OEBPS/cover.png", 35311},
    // The manifest's cover.xhtml gives the name hint: an XHTML page, no thumbnail.
    {"israelsailing.epub", nullptr, nullptr, "Hebrew", "hee31112104", "", "OEBPS/cover.xhtml", 468},
    // Non-ASCII entry names: the archive scan still sees the first image.
    {"kusamakura-preview.epub", "\xE8\x8D\x89\xE6\x9E\x95", nullptr, "Japanese",
     "urn:uuid:f86268a4-683a-4bba-acf1-f78e8e39e580", "",
     "EPUB/images/\xE5\xA4\x8F\xE7\x9B\xAE\xE6\xBC\xB1\xE7\x9F\xB3.jpg", 45246},
    // <opf:metadata> is not the metadata element: no text fields; the first image is the cover.
    {"live-manual.en.epub", "", "", "", "", "", "OEBPS/image/arrow_next_red.png", 1167},
    {"minimal-v2.epub", "Your title here", "", "English",
     "urn:uuid:fe93046f-af57-475a-a0cb-a0d4bc99ba6d", "", "", 0},
    // The declared cover is absent from the archive: a path, but no bytes.
    {"missing-cover.epub", "EPUB 3.0 Specification", "EPUB 3 Working Group", "English",
     "code.google.com.epub-samples.epub30-spec", "", "EPUB/img/epub_logo_color.jpg", 0},
    {"moby-dick.epub", "Moby-Dick", "Herman Melville", "English",
     "code.google.com.epub-samples.moby-dick-basic", "", "OPS/images/9780316000000.jpg", 348700},
    {"mymedia_lite.epub", nullptr, nullptr, "Japanese",
     "urn:uuid:8B3EBB46-DA57-11E2-AB84-32F5FD9156E7", "", "OEBPS/images/cover.jpg", 100878},
    {"not-an-epub-but-a-zip.epub", "", "", "", "", "", "", 0},
    {"not-an-epub.epub", "", "", "", "", "", "", 0},
    {"page-blanche.epub", "Page Blanche", "Boulet", "French",
     "code.google.com.epub-samples.page-blanche", "", "EPUB/Image/cover.jpg", 455763},
    {"quickstart-eng.epub", "Quick Start Guide", "John Schember", "English",
     "urn:uuid:2c3272a4-731b-4348-909d-6f38b97b18eb", "", "images/cover.jpg", 634},
    // «../images/cover.jpg» from OEBPS/ resolves to images/cover.jpg.
    {"quickstart-fra.epub", "Guide de d\xC3\xA9marrage rapide", "John Schember", "French",
     "urn:uuid:2c3272a4-731b-4348-909d-6f38b97b18eb", "", "images/cover.jpg", 634},
    {"regime-anticancer-arabic.epub", "Le Vrai R\xC3\xA9gime anti-cancer", "Pr David Khayat",
     "Arabic", "code.google.com.epub-samples.regime-anticancer-arabic", "", "EPUB/Image/cover.jpg",
     36457},
    {"sous-le-vent.epub", "Sous le vent", "Jean-Bernard Pouy", "French",
     "code.gogle.com.epub-sample.sous-le-vent", "", "EPUB/Image/9782709641609_Couv.jpg", 349888},
    // The cover is an SVG image: found, but no thumbnail can be made from it.
    {"svg-in-spine.epub", "SVG in Spine", "ePub Sample project", "English",
     "code.google.com.epub-samples.svg-in-spine", "", "OPS/Images/cover.svg", 21281},
    {"trees.epub", "Trees", "", "English", "code.google.com.epub-samples.trees", "",
     "EPUB/cover.jpg", 32681},
    {"wasteland.epub", "The Waste Land", "T.S. Eliot", "English",
     "code.google.com.epub-samples.wasteland-basic", "", "EPUB/wasteland-cover.jpg", 103477},
};

// The conversion goes by the vector's length, so zero bytes inside an image are kept and compared
// too.
std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// This is a second way to the same bytes, straight from the archive, to compare with what the
// readers stored. It gives no value for an entry that is absent or unreadable.
std::optional<std::vector<std::uint8_t>> EntryBytes(const std::string& path, const char* entry) {
  ZipArchive archive(path);
  const auto index = archive.find(entry);
  return index ? archive.read(*index) : std::nullopt;
}

// The cover read is the archive's entry of that name, byte for byte, of the size given; none
// when the size is 0.
void ExpectCover(const std::string& path, const BookMetadata& book, const char* coverEntry,
                 std::size_t coverBytes) {
  if (!coverBytes) {
    EXPECT_TRUE(book.coverBytes.empty()) << path;
    return;
  }
  const auto entry = EntryBytes(path, coverEntry);
  ASSERT_TRUE(entry) << path;
  EXPECT_EQ(Bytes(book.coverBytes), Bytes(*entry)) << path;
  EXPECT_EQ(book.coverBytes.size(), coverBytes) << path;
}

TEST(CorpusEpub, ReadsEveryFileByOurRules) {
  QUILLERY_NEEDS_CORPUS();
  for (const CorpusCase& c : kEpubs) {
    const std::string path = test::CorpusDir() + "epub/" + c.file;
    ASSERT_TRUE(std::ifstream(path).good()) << path;
    BookMetadata book;
    ReadEpub(path, book);
    if (c.title) {
      EXPECT_EQ(book.title, c.title) << c.file;
    }
    if (c.author) {
      EXPECT_EQ(book.author, c.author) << c.file;
    }
    EXPECT_EQ(book.language, c.language) << c.file;
    EXPECT_EQ(book.identifier, c.identifier) << c.file;
    EXPECT_EQ(book.isbn, c.isbn) << c.file;
    EXPECT_EQ(FindEpubCover(path), c.coverEntry) << c.file;
    ExpectCover(path, book, c.coverEntry, c.coverBytes);
  }
}

TEST(CorpusEpub, DescriptionsGenresAndPublishers) {
  QUILLERY_NEEDS_CORPUS();
  // These fields are compared for a few files only. As in the main table, a null publisher is not
  // checked, but the genre and date always are, so they must not be null. Dates are expected
  // exactly as the package writes them, with no change of form or time zone.
  const struct {
    const char* file;
    const char* genre;
    const char* publisher;
    const char* date;
  } cases[] = {
      {"alice.epub", "Fantasy", "", ""},
      {"childrens-literature.epub", "Children -- Books and reading", "", "2008-05-20"},
      {"moby-dick.epub", "", "Harper & Brothers, Publishers", ""},
      {"epub3.epub", "", "", "0101-01-01T00:00:00+00:00"},
      {"quickstart-fra.epub", "calibre", "", "2015-04-26T22:00:00+00:00"},
      {"mymedia_lite.epub", "", nullptr, "2013-06-21T09:47:11Z"},
  };
  for (const auto& c : cases) {
    BookMetadata book;
    ReadEpub(test::CorpusDir() + "epub/" + c.file, book);
    // A subject without a broader genre is kept as it stands, for example "calibre".
    EXPECT_EQ(book.genre, c.genre) << c.file;
    if (c.publisher) {
      EXPECT_EQ(book.publisher, c.publisher) << c.file;
    }
    EXPECT_EQ(book.date, c.date) << c.file;
  }
  BookMetadata fra;
  ReadEpub(test::CorpusDir() + "epub/quickstart-fra.epub", fra);
  // Escaped markup in the description is cleaned to plain text.
  EXPECT_EQ(fra.description.find('<'), std::string::npos);
  // An empty description would also contain no "<", so this shows that the text itself survived
  // the cleaning.
  EXPECT_NE(fra.description.find("calibre"), std::string::npos);
}

// Unlike in CorpusCase, no field here may be null, since all strings are compared or dereferenced
// without a check.
struct ComicCase {
  const char* file;
  const char* title;
  const char* author;
  const char* language;
  std::int64_t number;
  std::int64_t count;
  const char* date;
  // This is the entry whose bytes the cover must equal; "" means that no cover is expected, and
  // `coverBytes` is then not looked at.
  const char* coverEntry;
  std::size_t coverBytes;
};

const ComicCase kComics[] = {
    {"Captain Science #001 (1950) The Beginning - nothing.cbz", "", "", "", 0, 0, "", "", 0},
    // Only the root comicinfo.xml counts; no cover or front name: the first image.
    {"Captain Science #001-cix.cbz", "The Beginning; The End", "Joe Orlando", "English", 1, 7,
     "1950-11", "Captain Science 001/CaptainScience#1_01.jpg", 4542},
    {"Captain Science - macos_resource_fork.cbz", "", "", "", 0, 0, "", "CaptainScience#1_01.jpg",
     4542},
    {"Page Blanche - ComicInfo in folder, unsorted pages.cbz", "", "", "", 0, 0, "",
     "Page Blanche/PageBlanche_Page_003.jpg", 201937},
    {"Page Blanche - GIF pages.cbz", "Belladonna", "Gu\xC3\xA9ro Anne, Gu\xC3\xA9ro G\xC3\xA9rard",
     "English", 0, 0, "2016-05", "", 0},
    {"Page Blanche - comicinfo.XML, FrontMatter.cbz", "The Beginning; The End", "Joe Orlando",
     "English", 1, 7, "1950-11", "Extras/FrontMatter.png", 411850},
    {"Page Blanche - duplicate ComicInfo.cbz", "Cool chatper name here 2", "Junya Inoue", "English",
     0, 0, "2013", "PageBlanche_Page_002.jpg", 112744},
    // Chosen as the cover though a WebP image makes no thumbnail.
    {"Page Blanche - no ComicInfo, WebP cover.cbz", "", "", "", 0, 0, "", "cover.webp", 144398},
    {"Page Blanche - root ComicInfo, cover last.cbz", "The Right Hand of Doom", "Mike Mignola",
     "English", 0, 0, "2000-04", "cover.jpg", 455763},
    {"kavita - file in folder.cbz", "", "", "", 0, 0, "", "vol 1/pexels-photo-6551949.jpg", 124952},
};

TEST(CorpusComic, ReadsEveryFileByOurRules) {
  QUILLERY_NEEDS_CORPUS();
  for (const ComicCase& c : kComics) {
    const std::string path = test::CorpusDir() + "cbz/" + c.file;
    ASSERT_TRUE(std::ifstream(path).good()) << path;
    BookMetadata book;
    ReadComicArchive(path, book);
    EXPECT_EQ(book.title, c.title) << c.file;
    EXPECT_EQ(book.author, c.author) << c.file;
    EXPECT_EQ(book.language, c.language) << c.file;
    EXPECT_EQ(book.number, c.number) << c.file;
    EXPECT_EQ(book.count, c.count) << c.file;
    EXPECT_EQ(book.date, c.date) << c.file;
    EXPECT_EQ(book.description, "Comic book file imported automatically.") << c.file;
    ExpectCover(path, book, c.coverEntry, c.coverBytes);
  }
}

TEST(CorpusReaders, SameRecordsFromSeveralThreadsAtOnce) {
  QUILLERY_NEEDS_CORPUS();
  const std::vector<std::string> files = {test::CorpusDir() + "epub/kusamakura-preview.epub",
                                          test::CorpusDir() + "epub/alice.epub",
                                          test::CorpusDir() + "cbz/Page Blanche - GIF pages.cbz"};
  const auto read = [](const std::string& file) {
    BookMetadata book;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".cbz") == 0)
      ReadComicArchive(file, book);
    else
      ReadEpub(file, book);
    return book.title + "|" + book.author + "|" + book.language + "|" + Bytes(book.coverBytes);
  };
  std::vector<std::string> expected;
  for (const std::string& file : files) expected.push_back(read(file));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < files.size(); ++i)
          if (read(files[i]) != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace quillery
