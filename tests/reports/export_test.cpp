// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_export.h"
#include "reports/job_progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "catalog/list_index.h"
#include "catalog/sql_text.h"
#include "report_fixture.h"
#include "reports/output_file.h"

namespace quillery {
namespace {

using test::Catalogue;
using test::ReadFile;

// The UTF-8 byte order mark, three bytes long. Both formats start with it, which is why the JSON
// test parses from offset 3.
const std::string kBom = "\xEF\xBB\xBF";

TEST(ExportDateStamp, MonthFirstOnlyForUsAndCanada) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 30;
  t.tm_sec = 5;
  for (const char* id : {"en_US", "en_CA"})
    EXPECT_EQ(ExportDateStamp(id, t), "03072024_143005") << id;
  for (const char* id : {"de_DE", "en_GB", "fr_CA", "en_us", "", "C"}) {
    EXPECT_EQ(ExportDateStamp(id, t), "07032024_143005") << id;
  }
  t.tm_hour = 0;
  t.tm_year = 999 - 1900;
  EXPECT_EQ(ExportDateStamp("fr_FR", t), "07030999_003005");
}

TEST(ExportDateStamp, LocaleIdentifierFromTheEnvironment) {
  const struct {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    const char* id;
  } cases[] = {
      {"", "", "en_US.UTF-8", "en_US"},
      {"", "en_CA.UTF-8", "de_DE.UTF-8", "en_CA"},
      {"fr_FR@euro", "en_US.UTF-8", "", "fr_FR"},
      {"", "", "", ""},
  };
  // LC_ALL wins over LC_TIME, and LC_TIME over LANG. An empty value counts as not set, so the
  // first case falls through to LANG. The encoding after "." and the modifier after "@" are cut
  // off: "fr_FR@euro" gives "fr_FR".
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LC_TIME", c.lcTime, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(CurrentLocaleIdentifier(), c.id);
  }
  unsetenv("LC_ALL");
  unsetenv("LC_TIME");
  unsetenv("LANG");
  // Eight date digits, the underscore and six time digits make 15, whatever the locale and the
  // current time.
  EXPECT_EQ(ExportDateStamp().size(), 15u);
}

TEST(ExportPaths, ExtensionFixUp) {
  const struct {
    const char* chosen;
    const char* ext;
    const char* written;
  } cases[] = {
      {"Catalog", "csv", "Catalog.csv"},
      {"Books.txt", "csv", "Books.txt.csv"},
      {"Books.CSV", "csv", "Books.CSV"},
      {"/home/a/Books.JSON", "json", "/home/a/Books.JSON"},
      {"Books", "json", "Books.json"},
      {"/home/a.b/Books", "csv", "/home/a.b/Books.csv"},  // a "/" after the dot
      {"/home/a/.csv", "csv", "/home/a/.csv.csv"},        // dot begins the component
      {"C:\\x\\.csv", "csv", "C:\\x\\.csv.csv"},
      {"Books.my csv", "csv", "Books.my csv.csv"},  // a space after the dot
      {"Books.", "csv", "Books..csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithExtension(c.chosen, c.ext), c.written) << c.chosen;
}

// A comma, a double quote or a newline puts the value in quotes, with inner quotes doubled.
// Semicolons, tabs and outer spaces do not. Carriage returns are dropped wherever they stand, so
// "a\rb" becomes "ab" and needs no quotes.
TEST(CsvExport, ValueEncoding) {
  const struct {
    const char* value;
    const char* encoded;
  } cases[] = {
      {"Hello, \"world\"\r\nline two", "\"Hello, \"\"world\"\"\nline two\""},
      {"semi;colon", "semi;colon"},
      {"  leading space\t", "  leading space\t"},
      {"a\rb", "ab"},
      {"one\ntwo", "\"one\ntwo\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvEncodeValue(c.value), c.encoded) << c.value;
  // The type column alone is upper-cased, letters beyond ASCII included.
  ExportRow row;
  // text is indexed by column: 1 is the type, 2 the title and 17 the currency. The id was never
  // set, so the CSV line starts with an empty field.
  row.text[1] = "épub";
  row.text[2] = "épub";
  EXPECT_TRUE(CsvLine(row).starts_with(",ÉPUB,épub,"));
  EXPECT_NE(JsonRecord(row).find("\"type\": \"ÉPUB\","), std::string::npos);
}

TEST(CsvExport, EmptyCatalogueGivesBomAndHeaderOnly) {
  EXPECT_EQ(WriteCsv({}), kBom + kCsvHeader + "\n");
  Catalogue c;
  ExportResult r = ExportCatalog(*c.db, c.dir.file("Catalog"), ExportFormat::Csv);
  ASSERT_EQ(r.status, ExportStatus::Ok) << r.message;
  EXPECT_EQ(r.path, c.dir.file("Catalog.csv"));
  EXPECT_EQ(ReadFile(r.path), kBom + kCsvHeader + "\n");
}

TEST(CsvExport, SmallCatalogueByteForByte) {
  Catalogue c;
  c.exec(
      "INSERT INTO books (id, type, title, author, publisher, genre, language, identifier, isbn, "
      "description, rights, date, copyright, number, count, rating, cost, currency) VALUES "
      "(3, 'epub', 'zebra', 'Ann', 'Pub, Inc', 'Fiction', 'English', 'urn:x', '978', " +
      SqlQuote("Hello, \"world\"\r\nline two") +
      ", 'r', '2024-03-07', 'c', 2, 5, 9, 12.5, 'EUR'),"
      "(7, 'cbz', ' Apple;pie', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL);");
  ExportResult r = ExportCatalog(*c.db, c.dir.file("out.csv"), ExportFormat::Csv);
  ASSERT_EQ(r.status, ExportStatus::Ok);
  EXPECT_EQ(ReadFile(r.path),
            kBom + kCsvHeader + "\n" +
                "7,CBZ, Apple;pie,,,,,,,,,,,,,,,\n"
                "3,EPUB,zebra,Ann,\"Pub, Inc\",Fiction,English,urn:x,978,"
                "\"Hello, \"\"world\"\"\nline two\",r,2024-03-07,c,2,5,9,12.5,EUR\n");
}

TEST(CsvExport, EveryRowInTitleOrderIgnoringCase) {
  Catalogue c;
  c.exec(
      "INSERT INTO books (type, title) VALUES "
      "('epub','banana'),('pdf','Cherry'),('mobi','apple');");
  std::vector<std::string> titles;
  ASSERT_TRUE(c.db->query(kExportQuery));
  while (c.db->nextRow()) titles.push_back(ReadExportRow(*c.db).text[2]);
  c.db->finishQuery();
  EXPECT_EQ(titles, (std::vector<std::string>{"apple", "banana", "Cherry"}));
}

TEST(Export, ErrorsGiveTheirMessages) {
  Catalogue c;
  // A folder in place of the file.
  std::filesystem::create_directory(c.dir.path() / "taken.csv");
  ExportResult r = ExportCatalog(*c.db, c.dir.file("taken"), ExportFormat::Csv);
  EXPECT_EQ(r.status, ExportStatus::FileError);
  EXPECT_EQ(r.message,
            "Could not create file: " + c.dir.file("taken.csv") + "\nThat is a folder.\n");

  c.exec("DROP TABLE books;");
  r = ExportCatalog(*c.db, c.dir.file("x.json"), ExportFormat::Json);
  EXPECT_EQ(r.status, ExportStatus::QueryError);
  EXPECT_EQ(r.message, "SQL error: no such table: books\n");
  EXPECT_FALSE(std::filesystem::exists(c.dir.file("x.json")));

  c.db->close();
  r = ExportCatalog(*c.db, c.dir.file("x.json"), ExportFormat::Json);
  EXPECT_EQ(r.status, ExportStatus::NotOpen);
  EXPECT_EQ(r.message, "Database is not open.\n");
}

// The file as the plain export statement gives it on the catalogue's own connection, through the
// pure writers.
std::string PlainExport(CatalogDatabase& db, ExportFormat format) {
  std::vector<ExportRow> rows;
  EXPECT_TRUE(db.query(kExportQuery)) << db.lastError();
  while (db.nextRow()) rows.push_back(ReadExportRow(db));
  db.finishQuery();
  return format == ExportFormat::Csv ? WriteCsv(rows) : WriteJson(rows);
}

// The export reads its order and its rows separately; the file must be the plain statement's
// byte for byte: titles equal but for letter case, the same title many times, NULL and empty
// titles, titles stored as numbers or blobs, rows inserted out of id order, and a catalogue
// large enough that the plain statement's sort spills and merges.
TEST(Export, StreamedFileIsThePlainStatementsByteForByte) {
  Catalogue c;
  c.exec(
      "INSERT INTO books (id, type, title, author, cost, number) VALUES "
      "(40, 'epub', 'Same', 'a', 1.5, 1), (2, 'pdf', 'same', 'b', NULL, 2),"
      "(17, 'cbz', 'SAME', 'c', 3, NULL), (5, 'epub', NULL, 'd', 0, 0),"
      "(3, 'mobi', '', 'e', 2.25, 7), (90, 'epub', NULL, 'f', 1, 1),"
      "(8, 'epub', 12, 'g', 1, 1), (9, 'epub', X'41', 'h', 1, 1),"
      "(11, 'epub', 'Ünïcode', 'i', 1, 1), (12, 'epub', 'ünïcode', 'j', 1, 1),"
      "(13, 'epub', 'same ', 'k', 1, 1), (14, 'epub', 2.5, 'l', 'x', 'y');");
  // With the listing index (the rows' short columns read from it) and without it.
  for (const bool listIndex : {true, false}) {
    SCOPED_TRACE(listIndex ? "listing index" : "table alone");
    if (!listIndex) c.exec("DROP INDEX idx_books_list;");
    for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Json}) {
      ExportResult r = ExportCatalog(*c.db, c.dir.file("small"), format);
      ASSERT_EQ(r.status, ExportStatus::Ok) << r.message;
      EXPECT_EQ(ReadFile(r.path), PlainExport(*c.db, format));
    }
  }
  c.exec(kListIndexStatement);

  // Many books under few titles, with descriptions long enough that the sorts of whole rows
  // (the plain statement's, and the export reader's beyond its 16 MB cache) outgrow their
  // memory and merge runs; the reader's sorted by SQLite's own helper thread too.
  c.exec(
      "INSERT INTO books (id, type, title, author, description, rating) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
      "SELECT (i * 7919) % 100003 + 1000, 'epub', CASE WHEN i % 13 = 0 THEN NULL "
      "WHEN i % 2 THEN 'Title ' || (i % 37) ELSE 'TITLE ' || (i % 37) END, 'author ' || i, "
      "printf('%.*c', 4000, char(97 + i % 26)), i % 5 FROM n;");
  const std::string plain = PlainExport(*c.db, ExportFormat::Csv);
  const int helpers = CatalogueReader::SortHelpers();
  for (const int sortHelpers : {1, 2}) {
    SCOPED_TRACE(sortHelpers);
    CatalogueReader::SortHelpers() = sortHelpers;
    JobProgress job;
    ExportResult r = ExportCatalog(*c.db, c.dir.file("large.csv"), ExportFormat::Csv, &job);
    ASSERT_EQ(r.status, ExportStatus::Ok) << r.message;
    EXPECT_EQ(ReadFile(r.path), plain);
    EXPECT_EQ(job.Total(), 5012);
    EXPECT_EQ(job.Done(), 5012);
  }
  CatalogueReader::SortHelpers() = helpers;
}

// The rows are read in id order and put in title order through memory or, beyond a batch, runs
// in a temporary file merged by rank: every batch size (one record per run, records larger than
// the merge's read buffers, several runs, all in memory), with and without the formatting
// thread, and whichever index serves the order (ours, none, one of another definition, a
// partial one) gives the plain statement's bytes.
TEST(Export, RankedRecordsGiveThePlainStatementsOrderAtEveryBatchSize) {
  Catalogue c;
  c.exec(
      "INSERT INTO books (id, type, title, author, description, cost, number) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
      "SELECT CASE WHEN i % 50 = 0 THEN -9000000000000 + i WHEN i % 40 = 1 THEN "
      "9000000000000000000 - i ELSE (i * 7919) % 100003 END, 'epub', "
      "CASE i % 11 WHEN 0 THEN NULL WHEN 1 THEN i % 4 WHEN 2 THEN CAST('b' || (i % 3) AS BLOB) "
      "WHEN 3 THEN 'Apple' WHEN 4 THEN 'apple' WHEN 5 THEN '_under' WHEN 6 THEN '' "
      "WHEN 7 THEN 'APPLE ' || (i % 5) ELSE 'zeta ' || i END, 'a, \"' || i, "
      "CASE WHEN i % 37 = 0 THEN printf('%.*c', 40000, char(65 + i % 26)) ELSE 'd' || i END, "
      "i / 3.0, i FROM n;");
  std::string plain[2];
  for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Json})
    plain[format == ExportFormat::Json] = PlainExport(*c.db, format);
  test::TempDir temporary;
  setenv("TMPDIR", temporary.path().c_str(), 1);
  const std::size_t batch = ExportBatchBytes();
  const int helpers = CatalogueReader::SortHelpers();
  const char* indexes[] = {
      nullptr,
      "",
      "CREATE INDEX idx_books_title ON books(author);",
      "CREATE INDEX idx_books_title ON books(title) WHERE rating > 2;",
  };
  for (const char* index : indexes) {
    SCOPED_TRACE(!index ? "our indexes" : *index ? index : "no title index");
    if (index) {
      c.exec("DROP INDEX IF EXISTS idx_books_title;");
      if (*index) c.exec(index);
    }
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{20000}, std::size_t{300000},
                                    std::size_t{16} << 20}) {
      for (const int sortHelpers : {1, 2}) {
        for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Json}) {
          SCOPED_TRACE(testing::Message() << bytes << " bytes, " << sortHelpers << " helpers, "
                                          << (format == ExportFormat::Csv ? "CSV" : "JSON"));
          ExportBatchBytes() = bytes;
          CatalogueReader::SortHelpers() = sortHelpers;
          JobProgress job;
          const ExportResult r = ExportCatalog(*c.db, c.dir.file("ranked"), format, &job);
          ASSERT_EQ(r.status, ExportStatus::Ok) << r.message;
          EXPECT_EQ(ReadFile(r.path), plain[format == ExportFormat::Json]);
          EXPECT_EQ(job.Done(), 300);
          EXPECT_EQ(job.Total(), 300);
        }
      }
    }
  }
  ExportBatchBytes() = batch;
  CatalogueReader::SortHelpers() = helpers;
  unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  c.exec("DROP INDEX IF EXISTS idx_books_title;");
  c.exec("CREATE INDEX idx_books_title ON books(title);");
}

// The records waiting in the temporary folder fill its disk: the export fails as SQLite's own sort
// would say it, and nothing replaces what was under the chosen name.
TEST(Export, FullTemporaryFolderFailsTheExport) {
  test::TempDir temporary;
  test::SmallDisk disk(temporary, "1M");
  if (!disk.mounted()) GTEST_SKIP() << "a small disk needs root";
  Catalogue c;
  c.exec(
      "INSERT INTO books (type, title, description) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "SELECT 'epub', 'T' || (i * 37 % 100), printf('%.*c', 20000, 'x') FROM n;");
  test::WriteFile(c.dir.file("kept.csv"), "before");
  disk.Fill(40000);
  setenv("TMPDIR", disk.file("").c_str(), 1);
  const std::size_t batch = ExportBatchBytes();
  ExportBatchBytes() = 100000;
  const ExportResult r = ExportCatalog(*c.db, c.dir.file("kept.csv"), ExportFormat::Csv);
  ExportBatchBytes() = batch;
  unsetenv("TMPDIR");
  EXPECT_EQ(r.status, ExportStatus::QueryError);
  EXPECT_EQ(r.message, "SQL error: database or disk is full\n");
  EXPECT_EQ(ReadFile(c.dir.file("kept.csv")), "before");
}

// A stopped export leaves no file and what was under the name before untouched.
TEST(Export, CancelledExportLeavesNothingBehind) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','a'), ('pdf','b');");
  test::WriteFile(c.dir.file("kept.csv"), "before");
  JobProgress job;
  job.Cancel();
  ExportResult r = ExportCatalog(*c.db, c.dir.file("kept.csv"), ExportFormat::Csv, &job);
  EXPECT_EQ(r.status, ExportStatus::Cancelled);
  EXPECT_EQ(ReadFile(c.dir.file("kept.csv")), "before");
  for (const auto& e : std::filesystem::directory_iterator(c.dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kExportTempPrefix)) << e.path();
  }
}

TEST(Export, FullDiskIsNotReportedAsComplete) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','a');");
  std::filesystem::create_symlink("/dev/full", c.dir.file("full.json"));
  const int helpers = CatalogueReader::SortHelpers();
  for (const int sortHelpers : {1, 2}) {  // written here, or by a thread of its own
    CatalogueReader::SortHelpers() = sortHelpers;
    ExportResult r = ExportCatalog(*c.db, c.dir.file("full.json"), ExportFormat::Json);
    EXPECT_EQ(r.status, ExportStatus::FileError) << sortHelpers;
    bool refused = false;
    r = ExportCatalogTo(*c.db, ExportFormat::Csv, [&](std::string_view) {
      refused = true;
      return false;
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(r.status, ExportStatus::FileError) << sortHelpers;
  }
  CatalogueReader::SortHelpers() = helpers;
}

TEST(JsonExport, EscapingOrder) {
  const struct {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"say \"hi\" \\ a/b", "say \\\"hi\\\" \\\\ a\\/b"},
      {"one\r\ntwo", "one\\r\\ntwo"},
      {"\b\t\f", "\\b\\t\\f"},
      // other control characters as \u00XX in lower-case hex, so the file stays JSON
      {"\x01\x1f\x0b\x1b\x7f", "\\u0001\\u001f\\u000b\\u001b\x7f"},
      {"Café 東京", "Café 東京"},
      {"\\n", "\\\\n"},  // a backslash and n stay two characters
  };
  // Backslashes have to be doubled before the other escapes add their own, or a quote would end up
  // with too many. The byte 0x7f is no control character to JSON and passes through.
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.value), c.escaped) << c.value;
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(JsonEscape(std::string("a\0b", 3)), "a\\u0000b");
}

TEST(JsonExport, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // One U+FFFD for each byte outside a well-formed sequence: a lone continuation byte, a cut
  // sequence, an overlong form, a surrogate, a byte that never starts one.
  const std::pair<std::string, std::string> cases[] = {
      {"f\xFF", "f\uFFFD"},
      {"a\x80z", "a\uFFFDz"},
      {"\xE2\x82", "\uFFFD\uFFFD"},
      {"\xC0\xAF/", "\uFFFD\uFFFD\\/"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonEscape(in), out) << in;

  Catalogue c;
  // As another program (or a file name from another system) may have stored them.
  c.exec(
      "INSERT INTO books (type, title, author, publisher, description, currency) VALUES "
      "(CAST(X'657075629F' AS TEXT), CAST(X'4361668E' AS TEXT), CAST(X'FF414E4E' AS TEXT), "
      "CAST(X'C3' AS TEXT), CAST(X'0A80225C' AS TEXT), CAST(X'E282' AS TEXT));");
  const ExportResult r = ExportCatalog(*c.db, c.dir.file("bad.json"), ExportFormat::Json);
  ASSERT_EQ(r.status, ExportStatus::Ok) << r.message;
  const std::string file = ReadFile(r.path);
  ASSERT_TRUE(file.starts_with(kBom));
  const nlohmann::json books = nlohmann::json::parse(file.substr(3));  // throws on invalid UTF-8
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]["type"], "EPUB\uFFFD");
  EXPECT_EQ(books[0]["title"], "Caf\uFFFD");
  EXPECT_EQ(books[0]["author"], "\uFFFDANN");
  EXPECT_EQ(books[0]["publisher"], "\uFFFD");
  EXPECT_EQ(books[0]["description"], "\n\uFFFD\"\\");
  EXPECT_EQ(books[0]["currency"], "\uFFFD\uFFFD");
}

TEST(JsonExport, LayoutOfEmptyAndTwoRecords) {
  EXPECT_EQ(WriteJson({}), kBom + "[\n]\n");
  ExportRow a;
  a.text[1] = "cbz";
  a.text[2] = "A";
  a.id = 1;
  a.cost = 12.5;
  ExportRow b = a;
  b.id = -2;
  b.number = 4;
  b.count = 6;
  b.rating = 8;
  b.cost = 3.14159;
  b.text[17] = "USD";
  const std::string file = WriteJson({a, b});
  const std::string recordA =
      "  {\n    \"id\": 1,\n    \"type\": \"CBZ\",\n    \"title\": \"A\",\n"
      "    \"author\": \"\",\n    \"publisher\": \"\",\n    \"genre\": \"\",\n"
      "    \"language\": \"\",\n    \"identifier\": \"\",\n    \"isbn\": \"\",\n"
      "    \"description\": \"\",\n    \"rights\": \"\",\n    \"date\": \"\",\n"
      "    \"copyright\": \"\",\n    \"number\": 0,\n    \"count\": 0,\n    \"rating\": 0,\n"
      "    \"cost\": 12.50,\n    \"currency\": \"\"\n  }";
  EXPECT_EQ(JsonRecord(a), recordA);
  EXPECT_EQ(file.substr(0, kBom.size() + 2 + recordA.size() + 3), kBom + "[\n" + recordA + "\n,\n");
  EXPECT_NE(JsonRecord(b).find("\"id\": -2,\n"), std::string::npos);
  EXPECT_NE(JsonRecord(b).find("\"cost\": 3.14,\n    \"currency\": \"USD\"\n  }"),
            std::string::npos);
  EXPECT_TRUE(file.ends_with("\n  }\n]\n"));
}

// JSON has no minus zero amount and no infinity: a cost another program stored that way is
// written as a number every reader takes.
TEST(JsonExport, CostsThatRoundToZeroOrOverflow) {
  ExportRow row;
  for (double cost : {-0.001, -0.0, std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    row.cost = cost;
    // -0.001 would round to "-0.00", so the sign is dropped once the result is zero. Infinity has
    // no JSON form and becomes 0.00 as well.
    EXPECT_NE(JsonRecord(row).find("\"cost\": 0.00,"), std::string::npos) << cost;
  }
  row.cost = -4.256;
  // A sign is kept when digits remain after rounding.
  EXPECT_NE(JsonRecord(row).find("\"cost\": -4.26,"), std::string::npos);
}

TEST(JsonExport, FileParsesAndRoundTripsTheFields) {
  Catalogue c;
  c.exec(
      "INSERT INTO books (id, type, title, author, publisher, genre, language, identifier, isbn, "
      "description, rights, date, copyright, number, count, rating, cost, currency) VALUES "
      "(5, 'cbz', " +
      SqlQuote("Quote \" back \\ slash / é 東") +
      ", 'Ann', 'P', 'G', 'French', "
      "'id:1', '978', " +
      SqlQuote("a\r\nb\tc") +
      ", 'R', '2024-01-02', '©', 3, 12, 9, 7.005, 'EUR'),"
      "(6, NULL, 'B', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL),"
      // Beyond 32 bits, and a control character a PDF title can hold.
      "(7, 'pdf', 'C', '', '', '', '', '', '', '', '', '', '', 4294967297, 0, 0, 0, ''),"
      "(8, 'mobi', 'D' || char(1) || 'x', '', '', '', '', '', '', '', '', '', '', 0, 0, 0, 0, "
      "'');");
  ExportResult r = ExportCatalog(*c.db, c.dir.file("Books.JSON"), ExportFormat::Json);
  ASSERT_EQ(r.status, ExportStatus::Ok);
  EXPECT_EQ(r.path, c.dir.file("Books.JSON"));
  const std::string bytes = ReadFile(r.path);
  ASSERT_TRUE(bytes.starts_with(kBom));
  const nlohmann::json doc = nlohmann::json::parse(bytes.substr(3));
  ASSERT_EQ(doc.size(), 4u);
  // Title order: "B", "C", "D\x01x", "Quote …".
  const nlohmann::json& a = doc[3];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(a["id"], 5);
  EXPECT_EQ(a["type"], "CBZ");
  EXPECT_EQ(a["title"], "Quote \" back \\ slash / é 東");
  EXPECT_EQ(a["author"], "Ann");
  EXPECT_EQ(a["publisher"], "P");
  EXPECT_EQ(a["genre"], "G");
  EXPECT_EQ(a["language"], "French");
  EXPECT_EQ(a["identifier"], "id:1");
  EXPECT_EQ(a["isbn"], "978");
  EXPECT_EQ(a["description"], "a\r\nb\tc");
  EXPECT_EQ(a["rights"], "R");
  EXPECT_EQ(a["date"], "2024-01-02");
  EXPECT_EQ(a["copyright"], "©");
  EXPECT_EQ(a["number"], 3);
  EXPECT_EQ(a["count"], 12);
  EXPECT_EQ(a["rating"], 9);
  EXPECT_DOUBLE_EQ(a["cost"].get<double>(), 7.0);  // 7.005 is just below the half
  EXPECT_EQ(a["currency"], "EUR");
  // Non-ASCII text is written as itself, never as \u escapes.
  EXPECT_NE(bytes.find("é 東"), std::string::npos);
  EXPECT_EQ(bytes.find("\\u"), bytes.find("\\u0001x"));
  EXPECT_EQ(doc[2]["title"], "D\x01x");
  EXPECT_EQ(doc[0]["type"], "");
  EXPECT_EQ(doc[0]["rating"], 0);
  EXPECT_NE(bytes.find("\"cost\": 0.00,"), std::string::npos);
  EXPECT_EQ(doc[1]["number"], 4294967297LL);
}

}  // namespace
}  // namespace quillery
