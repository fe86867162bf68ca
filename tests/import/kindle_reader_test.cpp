// SPDX-License-Identifier: GPL-3.0-or-later
// Kindle files built byte by byte: a Palm database header, its record table, a record 0 with a
// "MOBI" header and an EXTH block, and records holding stand-in images.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <random>

#include "import/kindle_reader.h"
#include "import/text_normalise.h"
#include "import_fixture.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;
using test::WriteFile;

std::string Be32(std::int64_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

void Put32(std::string& file, std::size_t at, std::int64_t v) { file.replace(at, 4, Be32(v)); }

struct ExthRecord {
  std::int64_t type;
  std::string value;
};

std::string Exth(const std::vector<ExthRecord>& records) {
  std::string body;
  for (const auto& r : records) body += Be32(r.type) + Be32(8 + r.value.size()) + r.value;
  return "EXTH" + Be32(12 + body.size()) + Be32(records.size()) + body;
}

constexpr std::size_t kMobiHeaderLength = 232;

// Record 0: a PalmDoc header, then a "MOBI" header (its fields left zero), then `exth`,
// padded to a multiple of 4 bytes.
std::string Record0(const std::string& exth = "", std::size_t mobiLength = kMobiHeaderLength) {
  std::string mobi = "MOBI" + Be32(mobiLength);
  mobi.resize(mobiLength, '\0');
  std::string record = std::string(16, '\0') + mobi + exth;
  record.resize((record.size() + 3) / 4 * 4, '\0');
  return record;
}

// Where record 0 begins in a file of n records.
std::size_t Record0Start(std::size_t n) { return 78 + 8 * n + 2; }

// A Palm database: 32-byte name, "BOOKMOBI", record count at 76, the record table, two bytes of
// padding and the records. With records whose sizes are multiples of 4 every record starts on
// a 4-byte boundary.
std::string PalmFile(const std::vector<std::string>& records,
                     const std::string& name = "Database name") {
  std::string file = name;
  file.resize(32, '\0');
  file.resize(60, '\0');
  file += "BOOKMOBI";
  file.resize(76, '\0');
  file += {static_cast<char>(records.size() >> 8), static_cast<char>(records.size() & 0xFF)};
  std::size_t at = Record0Start(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    file += Be32(at) + Be32(2 * k);
    at += records[k].size();
  }
  file += std::string(2, '\0');
  for (const auto& r : records) file += r;
  return file;
}

// Stand-in images: the right signature and end marker around filler that holds neither.
std::string Jpeg(std::size_t n, char kind = '\xE0') {
  return std::string("\xFF\xD8\xFF") + kind + std::string(n - 6, 'j') + "\xFF\xD9";
}
std::string Png(std::size_t n) {
  return "\x89PNG" + std::string(n - 12, 'p') + "IEND" + "\xAE\x42\x60\x82";
}
std::string Pad(std::string bytes, std::size_t n) {
  bytes.resize(n, '.');
  return bytes;
}

std::size_t RecordStart(const std::string& file, std::size_t k) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(file.data()) + 78 + 8 * k;
  return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
}

// The bytes go to a buffer of their exact size, so that a read past the end is caught by the
// address sanitizer.
std::optional<ByteRange> Cover(const std::string& file) {
  const std::vector<std::uint8_t> exact(file.begin(), file.end());
  return FindKindleCover(exact.data(), exact.size());
}

// The cover found is the image at the start of that record, of that length.
void ExpectCoverAt(const std::string& file, int record, std::size_t length) {
  const auto cover = Cover(file);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->start, RecordStart(file, record));
  EXPECT_EQ(cover->length, length);
}

BookMetadata Read(const std::string& bytes) {
  return test::ReadWritten(
      bytes, "mobi", [](const std::string& path, BookMetadata& book) { ReadKindle(path, book); });
}

// ---------------------------------------------------------------------------------------------
// EXTH values

TEST(KindleExthValue, DecodesEveryStoredForm) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"A", "A"},                            // one byte: UTF-8
      {std::string("A\0l\0i\0", 6), "Ali"},  // UTF-16 LE without a byte-order mark
      {std::string("A\0B", 3), "A"},         // odd length: whole code units only
      {std::string("\xFF\xFE"
                   "A\0l\0",
                   6),
       "Al"},                                    // UTF-16 LE with its mark
      {std::string("\xFE\xFF\0A\0l", 6), "Al"},  // UTF-16 BE with its mark
      {std::string("\xFF\xFE", 2), ""},
      {std::string("\xFF\xFE=\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // surrogate pair
      {std::string("\xFF\xFE\x00\xDE", 4), "\xEF\xBF\xBD"},           // lone surrogate
      {std::string("A\0\0\0B\0", 6), "A"},                            // stops at a zero code unit
      {std::string("Cut\0here", 8), "Cut"},                           // stops at a zero byte
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},                                 // UTF-8 stays
      {"Caf\xE9", "Caf\xC3\xA9"},                                     // Windows-1252
      {"\x93Quoted\x94 \x80"
       "5",
       "\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x82\xAC"
       "5"},
      {"\xC3\xA9\xE9", "\xC3\xA9\xC3\xA9"},  // valid sequences kept beside stray bytes
      {"\xE2\x82", "\xC3\xA2\xE2\x80\x9A"},  // a cut-off sequence is two 1252 characters
      {"\xFF", "\xC3\xBF"},
      {"\x81", "\xC2\x81"},  // unassigned in 1252
      {"  Spaced out  ", "Spaced out"},
      {std::string("\xFF\xFE \0X\0 \0", 8), "X"},  // trimmed after decoding
      {"\tTab\t", "\tTab\t"},                      // only spaces are trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        DecodeExthValue(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
        c.text)
        << testing::PrintToString(c.bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Metadata

TEST(KindleMetadata, FillsEachFieldAndTheLastRecordOfATypeWins) {
  const std::string exth = Exth({{503, "First title"},
                                 {100, "First Author"},
                                 {100, "Second Author"},
                                 {101, "Publisher"},
                                 {101, ""},  // an empty last value still wins
                                 {103, "<p>About &amp; more</p>"},
                                 {104, "9780000000002"},
                                 {105, "Drama"},
                                 {106, "2020-01-02"},
                                 {109, "Rights"},
                                 {113, "asin-113"},
                                 {112, "source-112"},
                                 {524, "en"},
                                 {999, "ignored"},
                                 {503, "Second title"}});
  const BookMetadata book = Read(PalmFile({Record0(exth)}));
  EXPECT_EQ(book.title, "Second title");
  EXPECT_EQ(book.author, "Second Author");
  EXPECT_EQ(book.publisher, "");
  EXPECT_EQ(book.description, CleanDescription("<p>About &amp; more</p>"));
  EXPECT_EQ(book.isbn, "9780000000002");
  EXPECT_EQ(book.genre, "Drama");
  EXPECT_EQ(book.date, "2020-01-02");
  EXPECT_EQ(book.rights, "Rights");
  EXPECT_EQ(book.identifier, "source-112");  // 112 and 113 share the field: file order decides
  EXPECT_EQ(book.language, LanguageName("en"));
  EXPECT_EQ(book.copyright, "");
  EXPECT_EQ(book.number, 0);
  EXPECT_TRUE(book.coverBytes.empty());
}

TEST(KindleMetadata, WithoutTitleDescriptionOrGenreTheFixedTextsAndNoDatabaseName) {
  const BookMetadata book = Read(PalmFile({Record0(Exth({{100, "Writer"}}))}, "Header Name"));
  EXPECT_EQ(book.title, "");  // the driver names the book after its file
  EXPECT_EQ(book.author, "Writer");
  EXPECT_EQ(book.description, "Kindle (MOBI/AZW3) file imported automatically.");
  EXPECT_EQ(book.genre, "Unknown");
}

TEST(KindleMetadata, TheFirstExthBlockIsTheOneRead) {
  const BookMetadata book =
      Read(PalmFile({Record0(Exth({{503, "Old part"}})), Record0(Exth({{503, "New part"}}))}));
  EXPECT_EQ(book.title, "Old part");
}

TEST(KindleMetadata, FilesWithoutUsableBlockGetOnlyTheFixedTexts) {
  auto countOf = [](std::int64_t count) {
    std::string exth = Exth({{100, "Writer"}});
    Put32(exth, 8, count);
    return PalmFile({Record0(exth)});
  };
  auto headerLengthOf = [](std::int64_t length) {
    std::string exth = Exth({{100, "Writer"}});
    Put32(exth, 4, length);
    return PalmFile({Record0(exth)});
  };
  const std::string inputs[] = {"",
                                "EXT",
                                "EXTH",
                                std::string("EXTH\0\0\0\x10", 8),
                                PalmFile({Record0()}),
                                countOf(0),
                                countOf(-1),
                                headerLengthOf(0),
                                headerLengthOf(-20),
                                headerLengthOf(0x7FFFFFFF)};
  for (const auto& bytes : inputs) {
    const BookMetadata book = Read(bytes);
    EXPECT_EQ(book.author, "") << testing::PrintToString(bytes.substr(0, 16));
    EXPECT_EQ(book.description, "Kindle (MOBI/AZW3) file imported automatically.");
    EXPECT_EQ(book.genre, "Unknown");
  }
  BookMetadata missing;
  ReadKindle("/nonexistent/book.azw3", missing);
  EXPECT_EQ(missing.genre, "Unknown");
}

TEST(KindleMetadata, LyingRecordLengthsAndCountsEndTheWalkAtTheLastSoundRecord) {
  struct Case {
    std::int64_t count;      // the block's record count
    std::int64_t badLength;  // length of the third record
    const char* author;
  };
  const Case cases[] = {
      {0x7FFFFFFF, 14, "Third."},  // count far beyond the records: walk ends at the file
      {3, -8, "Second"},           // negative length
      {3, static_cast<std::int64_t>(0x80000000), "Second"},
      {3, 7, "Second"},           // shorter than its own header
      {3, 0x7FFFFFFF, "Second"},  // ends beyond the file
      {2, 14, "Second"},          // the count stops the walk
  };
  for (const auto& c : cases) {
    std::string exth = Exth({{100, "First."}, {100, "Second"}, {100, "Third."}});
    Put32(exth, 8, c.count);
    const std::size_t third = 12 + 2 * 14;
    Put32(exth, third + 4, c.badLength);
    const BookMetadata book = Read(PalmFile({Record0(exth)}));
    EXPECT_EQ(book.author, c.author) << c.count << " " << c.badLength;
  }
}

// ---------------------------------------------------------------------------------------------
// Cover

TEST(KindleCover, LongestCompleteImageOfAnyRecordWhenTheHintsAreOutOfRange) {
  std::string file = PalmFile({Record0(), Pad(Jpeg(600), 700), Pad(Png(800), 900),
                               Pad(Jpeg(800), 900), Pad(Jpeg(300, '\xDB'), 600)});
  Put32(file, 224, -5);
  Put32(file, 228, 999);
  ExpectCoverAt(file, 2, 800u);  // the earlier of two equally long images
}

TEST(KindleCover, FirstAndLastRecordHintsLimitTheScan) {
  std::string file = PalmFile({Record0(), Pad(Jpeg(1000), 1000), Pad(Jpeg(600), 700),
                               Pad(Jpeg(500, '\xE1'), 700), Pad(Jpeg(900), 900)});
  Put32(file, 224, 2);
  Put32(file, 228, 3);
  ExpectCoverAt(file, 2, 600u);

  // T = N is allowed and names no record beyond the last.
  Put32(file, 228, 5);
  auto cover = Cover(file);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->start, RecordStart(file, 4));
}

TEST(KindleCover, ImagesEndInsideTheirRecord) {
  // The first record's JPEG has no end marker of its own; the next record's would end it.
  const std::string endless = "\xFF\xD8\xFF\xE0" + std::string(1000, 'j');
  const std::string file = PalmFile({Record0(), Pad(endless, 1100), Pad(Jpeg(600), 700)});
  ExpectCoverAt(file, 2, 600u);
}

TEST(KindleCover, RecordsShorterThan512BytesAreNotScanned) {
  for (const std::size_t size : {511u, 512u}) {
    const std::string file = PalmFile({Record0(), Pad(Jpeg(300), 512), Pad(Jpeg(500), size)});
    const auto cover = Cover(file);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->length, size == 512 ? 500u : 300u) << size;
  }
}

TEST(KindleCover, FilesOf1023BytesOrLessHaveNone) {
  for (const std::size_t total : {1023u, 1024u}) {
    const std::size_t before = Record0Start(2) + Record0().size();
    const std::string file = PalmFile({Record0(), Pad(Jpeg(400), total - before)});
    ASSERT_EQ(file.size(), total);
    EXPECT_EQ(Cover(file).has_value(), total == 1024) << total;
  }
}

TEST(KindleCover, MobiMustSitOnAFourByteBoundary) {
  std::string file = PalmFile({Record0(), Pad(Jpeg(600), 700)});
  file.replace(60, 8, "TEXtREAd");  // "BOOKMOBI" holds "MOBI" at 64
  const std::size_t mobi = Record0Start(2) + 16;
  ASSERT_EQ(file.substr(mobi, 4), "MOBI");
  ASSERT_EQ(mobi % 4, 0u);
  file.replace(mobi, 4, "MOBX");
  file.replace(mobi + 42, 4, "MOBI");
  EXPECT_FALSE(Cover(file));
  file.replace(mobi + 40, 4, "MOBI");
  EXPECT_TRUE(Cover(file));
}

TEST(KindleCover, ExthCoverRecordTakenWholeWhenItIsSound) {
  struct Case {
    std::string name;
    std::vector<ExthRecord> exth;
    std::size_t coverRecordSize;
    bool hint;  // true: record 2 whole; false: the scan's longest image in record 1
  };
  const Case cases[] = {
      {"201", {{201, Be32(2)}}, 1100, true},
      {"203 before 201", {{203, Be32(2)}, {201, Be32(1)}}, 1100, true},
      {"203 zero", {{203, Be32(0)}, {201, Be32(2)}}, 1100, true},
      {"last 201", {{201, Be32(1)}, {201, Be32(2)}}, 1100, true},
      {"1025 bytes", {{201, Be32(2)}}, 1025, true},
      {"1024 bytes", {{201, Be32(2)}}, 1024, false},
      {"index 0", {{201, Be32(0)}}, 1100, false},
      {"index N", {{201, Be32(3)}}, 1100, false},
      {"negative", {{201, Be32(-1)}}, 1100, false},
      {"none", {{100, "Writer"}}, 1100, false},
  };
  for (const auto& c : cases) {
    // A header size hint below 257 stands for 256: the block just after the MOBI header lies
    // in the searched window.
    std::string file =
        PalmFile({Record0(Exth(c.exth)), Pad(Jpeg(1500), 1500), Pad(Jpeg(100), c.coverRecordSize)});
    Put32(file, 4, 0);
    const auto cover = Cover(file);
    ASSERT_TRUE(cover) << c.name;
    if (c.hint) {
      EXPECT_EQ(cover->start, RecordStart(file, 2)) << c.name;
      EXPECT_EQ(cover->length, c.coverRecordSize) << c.name;
    } else {
      EXPECT_EQ(cover->start, RecordStart(file, 1)) << c.name;
      EXPECT_EQ(cover->length, 1500u) << c.name;
    }
  }
}

TEST(KindleCover, ExthCoverHintIsOnlySearchedNearTheHeaderSize) {
  const std::size_t mobiLength = 832;
  const std::size_t exth = Record0Start(3) + 16 + mobiLength;
  struct Case {
    std::size_t hint;
    bool found;
  };
  const Case cases[] = {{exth - 16, true},
                        {exth - 528, true},
                        {exth - 532, false},
                        {exth - 12, false},
                        {exth - 18, false}};
  for (const auto& c : cases) {
    std::string file = PalmFile(
        {Record0(Exth({{201, Be32(2)}}), mobiLength), Pad(Jpeg(1500), 1500), Pad(Jpeg(100), 1100)});
    ASSERT_EQ(file.substr(exth, 4), "EXTH");
    Put32(file, 4, c.hint);
    const auto cover = Cover(file);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->start, RecordStart(file, c.found ? 2 : 1)) << exth - c.hint;
  }
}

TEST(KindleCover, RawScanWhenTheRecordsHoldNothing) {
  // F after T skips the record scan; the raw scan then ends an image at the first end marker
  // of either kind.
  const std::string pngEndedByJpegMarker =
      "\x89PNG" + std::string(96, 'p') + "\xFF\xD9" + std::string(200, 'p') + "IEND....";
  std::string file = PalmFile(
      {Record0(), Pad(Jpeg(600), 700), Pad(Png(900), 1000), Pad(pngEndedByJpegMarker, 600)});
  Put32(file, 224, 2);
  Put32(file, 228, 1);
  ExpectCoverAt(file, 2, 900u);

  file = PalmFile({Record0(), Pad(pngEndedByJpegMarker, 600), std::string(600, '.')});
  Put32(file, 224, 2);
  Put32(file, 228, 1);
  auto cover = Cover(file);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->length, 102u);

  // Records too short for the record scan: the raw scan still finds the image.
  file = PalmFile({Record0(), Pad(Jpeg(400), 500), Pad(Jpeg(300), 500)});
  cover = Cover(file);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->start, RecordStart(file, 1));
  EXPECT_EQ(cover->length, 400u);
}

TEST(KindleCover, ReadKindleCopiesTheCoverBytes) {
  const std::string file = PalmFile({Record0(Exth({{503, "T"}})), Pad(Png(900), 1000)});
  const BookMetadata book = Read(file);
  EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), Png(900));
}

// Kindle tools count the EXTH 201 cover hint from the first image record that record 0's MOBI
// header names (offset 108). A short database name leaves the word at offset 4 zero, so the
// EXTH block lies where the hint was read as a record index of its own, which is text here.
TEST(KindleCover, CoverHintCountsFromTheFirstImageRecord) {
  const test::Bytes jpegBytes = test::WriteJpeg(test::PhotoRgb(64, 96), 64, 96);
  const test::Bytes pngBytes = test::WritePng(test::PhotoRgb(80, 120), 80, 120);
  const std::string jpeg(jpegBytes.begin(), jpegBytes.end());
  const std::string png(pngBytes.begin(), pngBytes.end());
  ASSERT_GE(jpeg.size(), 1025u);
  std::string text;
  while (text.size() < 2000) text += "<p>Alice was beginning to get very tired</p> ";
  struct Case {
    std::int64_t firstImage, hint;
    std::size_t record;  // the cover's record
  };
  const Case cases[] = {
      {2, 0, 2},
      {2, 1, 3},  // the Part's own reading takes record 1, the text
      {1, 2, 3},
      {2, 2, 2},   // record 4 is no image that decodes: the Part's steps, record 2 by its index
      {2, 3, 3},   // no record 5: the Part's steps
      {-1, 1, 1},  // no image records named: the Part's steps
      {0, 1, 1},   // counted from record 0, a text: the Part's steps
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.firstImage) + "+" + std::to_string(c.hint);
    std::string record0 = Record0(Exth({{503, "Alice"}, {201, Be32(c.hint)}}));
    Put32(record0, 108, c.firstImage);
    const std::string file = PalmFile({record0, text, jpeg, png, Jpeg(3000)}, "Alic");
    const auto cover = Cover(file);
    ASSERT_TRUE(cover) << label;
    EXPECT_EQ(cover->start, RecordStart(file, c.record)) << label;
    const std::size_t end = c.record + 1 < 5 ? RecordStart(file, c.record + 1) : file.size();
    EXPECT_EQ(cover->length, end - cover->start) << label;
  }
  std::string record0 = Record0(Exth({{503, "Alice"}, {201, Be32(1)}}));
  Put32(record0, 108, 2);
  const BookMetadata book = Read(PalmFile({record0, text, jpeg, png, Jpeg(3000)}, "Alic"));
  EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), png);
}

// ---------------------------------------------------------------------------------------------
// Hostile headers

TEST(KindleHostile, LyingRecordTablesGiveNoCoverAndNoCrash) {
  const std::string sound = PalmFile({Record0(), Pad(Jpeg(600), 700), Pad(Jpeg(500), 700)});
  auto with = [&](auto change) {
    std::string file = sound;
    change(file);
    return file;
  };
  const std::string files[] = {
      with([](std::string& f) { f[76] = '\xFF', f[77] = '\xFF'; }),  // 65535 records
      with([](std::string& f) { f[76] = '\x20', f[77] = '\x00'; }),  // 8192: table past the end
      with([](std::string& f) { Put32(f, 78 + 8, 0x7FFFFFF0); }),
      with([](std::string& f) { Put32(f, 78 + 8, -8); }),
      with([](std::string& f) { Put32(f, 78 + 16, static_cast<std::int64_t>(0x80000000)); }),
      with([](std::string& f) { Put32(f, 78 + 8, 2000), Put32(f, 78 + 16, 1000); }),  // reversed
      with([](std::string& f) { Put32(f, 4, 0x7FFFFFFF); }),
      with([](std::string& f) { Put32(f, 224, 0x7FFFFFFF), Put32(f, 228, 0x7FFFFFFF); }),
  };
  for (const auto& file : files) {
    const auto cover = Cover(file);
    if (cover) {
      EXPECT_LE(cover->start + cover->length, file.size());
    }
  }
  const auto many = Cover(files[0]);
  EXPECT_FALSE(many);
}

TEST(KindleHostile, ExthCoverHintWithLyingCountsAndLengths) {
  for (const std::int64_t length : {std::int64_t{8}, std::int64_t{-1}, std::int64_t{0x7FFFFFFF}}) {
    std::string exth = Exth({{201, Be32(2)}, {100, "x"}});
    Put32(exth, 8, 0x7FFFFFFF);
    Put32(exth, 12 + 12 + 4, length);
    std::string file = PalmFile({Record0(exth), Pad(Jpeg(1500), 1500), Pad(Jpeg(100), 1100)});
    Put32(file, 4, 0);
    const auto cover = Cover(file);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->start, RecordStart(file, 2)) << length;
  }
  // A 201 record cut off by the end of the file.
  std::string file = PalmFile({Record0(), Pad(Jpeg(1500), 1500)});
  Put32(file, 4, file.size() - 16);
  file += "EXTH" + Be32(100) + Be32(5) + Be32(201) + Be32(12) + '\x00';
  const auto cover = Cover(file);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->start, RecordStart(file, 1));
}

TEST(KindleHostile, OverlappingRecordsDoNotMultiplyTheWork) {
  // Every other table entry points back near the start, so thousands of records would each
  // span the whole file.
  std::string file = PalmFile({Record0(), Pad(Jpeg(600), 700)});
  const std::size_t n = 8000;
  std::string table;
  for (std::size_t k = 0; k < n; ++k) table += Be32(k % 2 ? 4000000 : 100 + 2 * k) + Be32(0);
  file = file.substr(0, 76) + char(n >> 8) + char(n & 0xFF) + table;
  file.resize(4000000, 'x');
  file.replace(200, 4, "MOBI");
  file.replace(70000, 1000, Jpeg(1000));
  const auto cover = Cover(file);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->start, 70000u);
  EXPECT_EQ(cover->length, 1000u);
}

TEST(KindleHostile, EveryTruncationAndRandomDamageIsSurvived) {
  std::string sound = PalmFile({Record0(Exth({{503, "Title"}, {100, "A"}, {201, Be32(1)}})),
                                Pad(Jpeg(1100), 1100), Pad(Png(600), 700)});
  Put32(sound, 4, 0);
  TempDir dir;
  const std::string path = dir.file("book.azw3");
  for (std::size_t n = 0; n <= sound.size(); ++n) {
    const std::string cut = sound.substr(0, n);
    if (const auto cover = Cover(cut)) {
      ASSERT_LE(cover->start + cover->length, n);
    }
    // Writing files is slow here: the metadata walk is read back at the cuts that matter,
    // those inside record 0.
    if (n >= Record0Start(3) && n <= RecordStart(sound, 1) && n % 3 == 0) {
      WriteFile(path, cut);
      BookMetadata book;
      ReadKindle(path, book);
      ASSERT_EQ(book.genre, "Unknown");
    }
  }
  std::mt19937 random(20261215);
  for (int round = 0; round < 300; ++round) {
    std::string damaged = sound;
    for (int k = 0; k < 8; ++k) {
      damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    }
    // Damage the numbers the readers trust most.
    Put32(damaged, 78 + 8 * (random() % 3), static_cast<std::int32_t>(random()));
    if (const auto cover = Cover(damaged)) {
      ASSERT_LE(cover->start + cover->length, damaged.size());
    }
    if (round % 4 == 0) {
      WriteFile(path, damaged);
      BookMetadata book;
      ReadKindle(path, book);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The file read in windows

// ReadKindle reads the file in bounded windows; FindKindleCover is given it whole. Both must
// find the same cover, also where an image or a block crosses a window's edge, in damaged
// files and in the corpus.
TEST(KindleWindows, ReadingInWindowsFindsWhatTheWholeFileGives) {
  std::vector<std::string> files;
  for (std::size_t pad : {65000u, 65530u, 65533u, 65536u, 131060u}) {
    files.push_back(PalmFile({Record0(Exth({{503, "T"}})), Pad("", pad - pad % 4),
                              Pad(Jpeg(3000), 3000), Pad(Png(90000), 90000)}));
  }
  std::mt19937 random(20270101);
  const std::string sound = files.back();
  for (int round = 0; round < 40; ++round) {
    std::string damaged = sound;
    for (int k = 0; k < 8; ++k)
      damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    Put32(damaged, 78 + 8 * (random() % 4), static_cast<std::int32_t>(random() % damaged.size()));
    files.push_back(damaged);
  }
  if (std::ifstream in(test::CorpusDir() + "manifest.json"); in) {
    for (const auto& entry : nlohmann::json::parse(in).at("files")) {
      const std::string format = entry.at("format");
      if (format != "mobi" && format != "azw3") continue;
      std::ifstream book(test::CorpusDir() + entry.at("file").get<std::string>(), std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(book), std::istreambuf_iterator<char>());
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const auto cover = Cover(files[i]);
    const BookMetadata book = Read(files[i]);
    const std::string expected = cover ? files[i].substr(cover->start, cover->length) : "";
    EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), expected);
  }
}

TEST(KindleWindows, ExthBlockAndValueAcrossAWindowEdge) {
  const std::string value = "A title that crosses the edge " + std::string(40, 'x');
  for (std::size_t at = 65490; at <= 65540; ++at) {
    SCOPED_TRACE(at);
    std::string file(at, '\0');
    file += Exth({{100, "Author"}, {503, value}});
    const BookMetadata book = Read(file);
    EXPECT_EQ(book.title, value);
    EXPECT_EQ(book.author, "Author");
  }
}

// A UTF-8 value is read up to its first zero byte only, as the whole value would be.
TEST(KindleWindows, LongValueEndsAtItsFirstZeroByte) {
  std::string value = "Short title";
  value += std::string(200000, '\0');
  value += "hidden";
  const BookMetadata book = Read(std::string(16, '\0') + Exth({{503, value}}));
  EXPECT_EQ(book.title, "Short title");
}

// A file another program truncates while it is read is an unreadable book: nothing read from
// it is kept, and the process goes on (a mapped file would have been killed by SIGBUS).
std::string gShrinkPath;
std::size_t gShrinkTo = 0;

TEST(KindleWindows, FileThatShrinksWhileReadGivesAnEmptierRecordAndNoSignal) {
  const std::string file =
      PalmFile({Record0(Exth({{503, "Title"}, {100, "Author"}, {201, Be32(1)}})), Pad("", 200000),
                Pad(Jpeg(3000), 3000)});
  TempDir dir;
  gShrinkPath = dir.file("book.mobi");
  for (std::size_t to : {std::size_t{0}, std::size_t{100}, std::size_t{70000}, file.size() - 10}) {
    SCOPED_TRACE(to);
    WriteFile(gShrinkPath, file);
    gShrinkTo = to;
    SetKindleReadHookForTesting([] { ASSERT_EQ(::truncate(gShrinkPath.c_str(), gShrinkTo), 0); });
    BookMetadata book;
    book.type = "mobi";
    ReadKindle(gShrinkPath, book);
    SetKindleReadHookForTesting(nullptr);
    EXPECT_EQ(book.type, "mobi");
    EXPECT_EQ(book.title, "");
    EXPECT_EQ(book.author, "");
    EXPECT_TRUE(book.coverBytes.empty());
    EXPECT_EQ(book.description, "Kindle (MOBI/AZW3) file imported automatically.");
    EXPECT_EQ(book.genre, "Unknown");
  }
  // Unchanged, the same file gives everything.
  const BookMetadata whole = Read(file);
  EXPECT_EQ(whole.title, "Title");
  EXPECT_FALSE(whole.coverBytes.empty());
}

// ---------------------------------------------------------------------------------------------
// Real files

TEST(KindleCorpus, AgreesWithTheIndependentReadingWhereOurRulesDo) {
  QUILLERY_NEEDS_CORPUS();
  int checked = 0;
  for (const auto& entry : test::CorpusEntries({"mobi", "azw3"})) {
    const std::string format = entry.at("format");
    const std::string file = entry.at("file");
    const auto& reference = entry.at("reference");
    SCOPED_TRACE(file);
    BookMetadata book;
    book.type = format;
    ReadKindle(test::CorpusDir() + file, book);
    ++checked;

    // The first block of a file with two parts is the older part's.
    const auto& listing = reference.contains("mobitool_i_kf7_part")
                              ? reference.at("mobitool_i_kf7_part")
                              : reference.at("mobitool_i");
    const auto& exth = listing.value("exth", nlohmann::json::array());
    const bool hasExth = reference.at("palmdb").at("first_EXTH_offset").get<int>() >= 0;
    if (hasExth && exth.empty()) continue;  // a block found in the text: nothing to compare
    // The independent listing of this file stops after its description; its summary shows
    // the publisher, subject and identifier records that follow. Only listed types compare.
    const bool listingComplete = file != "mobi/israelsailing.mobi";
    std::map<int, std::string> last;
    for (const auto& record : exth) {
      last[record.at("type").get<int>()] = record.at("value").get<std::string>();
    }
    auto lastOf = [&](int type) { return last.count(type) ? last[type] : std::string(); };
    auto listed = [&](int type) { return listingComplete || last.count(type) > 0; };
    std::string identifier;
    for (const auto& record : exth) {
      const int type = record.at("type").get<int>();
      if (type == 112 || type == 113) identifier = record.at("value").get<std::string>();
    }
    if (listed(503)) {
      EXPECT_EQ(book.title, lastOf(503));
    }
    if (listed(100)) {
      EXPECT_EQ(book.author, lastOf(100));
    }
    if (listed(101)) {
      EXPECT_EQ(book.publisher, lastOf(101));
    }
    if (listed(104)) {
      EXPECT_EQ(book.isbn, lastOf(104));
    }
    if (listed(109)) {
      EXPECT_EQ(book.rights, lastOf(109));
    }
    if (listed(112) || listed(113)) {
      EXPECT_EQ(book.identifier, identifier);
    }
    if (listed(524)) {
      EXPECT_EQ(book.language, lastOf(524).empty() ? "" : LanguageName(lastOf(524)));
    }
    if (listed(105)) {
      EXPECT_EQ(book.genre, lastOf(105).empty() ? std::string("Unknown") : lastOf(105));
    }

    const bool independentCover =
        reference.contains("mobitool_cover") && !reference.at("mobitool_cover").is_null();
    EXPECT_EQ(!book.coverBytes.empty(), independentCover);
    if (!book.coverBytes.empty()) {
      const bool jpeg = book.coverBytes[0] == 0xFF && book.coverBytes[1] == 0xD8;
      const bool png = book.coverBytes[0] == 0x89 && book.coverBytes[1] == 'P';
      EXPECT_TRUE(jpeg || png);
    }
  }
  EXPECT_GE(checked, 20);
}

}  // namespace
}  // namespace quillery
