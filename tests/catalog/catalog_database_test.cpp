// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/catalog_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/sql_text.h"
#include "catalog/unicode_text.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

// Reads one integer with a separate, plain SQLite connection, as an outside observer would.
long long Scalar(const std::string& path, const std::string& sql) {
  return test::RawScalar(path, sql);
}

using test::RawExec;

std::vector<std::string> Column(CatalogDatabase& db, const std::string& sql, int col) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.query(sql)) << db.lastError();
  while (db.nextRow()) out.push_back(db.columnText(col));
  db.finishQuery();
  return out;
}

TEST(CatalogDatabase, DefaultPathIsInTheDataFolderWhichIsCreated) {
  TempDir dir;
  const std::string old = getenv("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  EXPECT_EQ(DefaultCatalogPath(), (dir.path() / "xdg/Quillery/vel_qy_books.db").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "xdg/Quillery"));
  setenv("XDG_DATA_HOME", old.c_str(), 1);
}

TEST(CatalogDatabase, FirstStartCreatesTableAndIndexes) {
  TempDir dir;
  CatalogDatabase db(dir.file("vel_qy_books.db"));
  ASSERT_TRUE(db.open());
  EXPECT_TRUE(db.isOpen());

  const std::vector<std::string> expected = test::BooksColumns();
  EXPECT_EQ(Column(db, "PRAGMA table_info(books);", 1), expected);

  // The catalogue's thirteen, and the listing and best-rated indexes of our own (the index of the
  // table of changes waiting for the search's derived data is on that table).
  EXPECT_EQ(Column(db,
                   "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='books' "
                   "AND sql IS NOT NULL ORDER BY name;",
                   0),
            (std::vector<std::string>{
                "idx_books_author", "idx_books_author_date", "idx_books_author_title",
                "idx_books_date", "idx_books_genre", "idx_books_identifier", "idx_books_isbn",
                "idx_books_language", "idx_books_list", "idx_books_rated", "idx_books_rating",
                "idx_books_tags", "idx_books_title", "idx_books_type", "idx_unique_book"}));
  EXPECT_EQ(Column(db, "PRAGMA journal_mode;", 0), std::vector<std::string>{"wal"});
  EXPECT_EQ(
      Column(db, "SELECT sql FROM sqlite_master WHERE name='books';", 0),
      std::vector<std::string>{
          std::string(kCreateBooksTable).substr(0, std::string(kCreateBooksTable).size() - 1)});

  // The unique index refuses a second book with the same title, author and type in any case.
  EXPECT_TRUE(
      db.execute("INSERT INTO books (type, title, author) VALUES ('epub','Dune','Frank');"));
  EXPECT_FALSE(
      db.execute("INSERT INTO books (type, title, author) VALUES ('EPUB','DUNE','frank');"));
  EXPECT_NE(db.lastError().find("UNIQUE"), std::string::npos);
  db.close();
  EXPECT_FALSE(db.isOpen());
}

TEST(CatalogDatabase, MigratesOlderFiles) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  // An old catalogue: no identifier, imageData, rating or currency; one existing row.
  RawExec(path,
          "CREATE TABLE books (id INTEGER PRIMARY KEY, type TEXT, title TEXT, author TEXT, "
          "tags TEXT);"
          "INSERT INTO books (type, title, author) VALUES ('epub', 'Old', 'Someone');");
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.query("SELECT rating, currency, identifier, imageData FROM books;"));
    ASSERT_TRUE(db.nextRow());
    EXPECT_EQ(db.columnInteger(0), 1);
    EXPECT_EQ(db.columnText(1), "USD");
    EXPECT_TRUE(db.columnIsNull(2));
    EXPECT_TRUE(db.columnIsNull(3));
    db.finishQuery();
    db.close();
  }

  // A column stored as «ImageData» counts as present; a missing `tags` stays missing.
  const std::string other = dir.file("other.db");
  RawExec(other,
          "CREATE TABLE books (id INTEGER PRIMARY KEY, type TEXT, title TEXT, author TEXT, "
          "IMAGEDATA BLOB, identifier TEXT, rating INTEGER DEFAULT 1, currency TEXT);");
  CatalogDatabase db(other);
  ASSERT_TRUE(db.open());
  EXPECT_EQ(Column(db, "PRAGMA table_info(books);", 1),
            (std::vector<std::string>{"id", "type", "title", "author", "IMAGEDATA", "identifier",
                                      "rating", "currency"}));
  EXPECT_FALSE(db.query("SELECT tags FROM books;"));
  EXPECT_NE(db.lastError().find("tags"), std::string::npos);
  db.close();
}

TEST(CatalogDatabase, OpenFailsOnAFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("vel_qy_books.db"));
  CatalogDatabase db(dir.file("vel_qy_books.db"));
  EXPECT_FALSE(db.open());
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.lastError(), "unable to open database file");
}

TEST(CatalogDatabase, ExecuteRunsEveryStatementAndStopsAtTheFirstFailure) {
  TempDir dir;
  CatalogDatabase db(dir.file("x.db"));
  ASSERT_TRUE(db.open());
  EXPECT_TRUE(db.execute("CREATE TABLE a(x); INSERT INTO a VALUES(1); SELECT * FROM a;"));
  EXPECT_FALSE(db.execute("CREATE TABLE b(x); INSERT INTO nowhere VALUES(1); CREATE TABLE c(x);"));
  EXPECT_NE(db.lastError().find("nowhere"), std::string::npos);
  EXPECT_EQ(
      Column(db, "SELECT name FROM sqlite_master WHERE name IN ('a','b','c') ORDER BY name;", 0),
      (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(db.lastError().empty());  // each query starts with a clean error

  // NULLs read as empty, zero; numbers read as text come in SQLite's own form.
  ASSERT_TRUE(db.query("SELECT NULL, 12.5, 42, 4294967297;"));
  ASSERT_TRUE(db.nextRow());
  EXPECT_EQ(db.columnText(0), "");
  EXPECT_EQ(db.columnInteger(0), 0);
  EXPECT_EQ(db.columnReal(0), 0.0);
  EXPECT_EQ(db.columnText(1), "12.5");
  EXPECT_EQ(db.columnText(2), "42");
  EXPECT_EQ(db.columnInteger(3), 1);  // the 32-bit accessor keeps the low bits
  EXPECT_EQ(db.columnInteger64(3), 4294967297LL);
  EXPECT_FALSE(db.nextRow());
  db.finishQuery();
  db.close();
}

TEST(CatalogDatabase, QuotedValuesRoundTrip) {
  TempDir dir;
  CatalogDatabase db(dir.file("q.db"));
  ASSERT_TRUE(db.open());
  EXPECT_EQ(SqlQuote("O'Brien"), "'O''Brien'");
  EXPECT_EQ(SqlEscape("''"), "''''");
  const std::vector<std::string> values = {"O'Brien",
                                           "'; DROP TABLE books; --",
                                           "Robert'); DELETE FROM books WHERE ('1'='1",
                                           "SELECT \"x\" FROM y; ' OR 1=1",
                                           "",
                                           "Über – 東京 \\ \\' '"};
  for (const auto& v : values) {
    ASSERT_TRUE(db.execute("INSERT INTO books (type, title, author) VALUES ('epub', " +
                           SqlQuote(v) + ", " + SqlQuote(v + "!") + ");"))
        << v << ": " << db.lastError();
  }
  std::vector<std::string> titles = Column(db, "SELECT title FROM books ORDER BY id;", 0);
  EXPECT_EQ(titles, values);
  ASSERT_TRUE(db.query("SELECT COUNT(*) FROM books WHERE LOWER(title)=LOWER(" +
                       SqlQuote("o'brien") + ");"));
  ASSERT_TRUE(db.nextRow());
  EXPECT_EQ(db.columnInteger(0), 1);
  db.finishQuery();
  db.close();
}

// Fills the catalogue and deletes everything, so that the file holds free pages that only a
// VACUUM gives back.
void MakeFreePages(CatalogDatabase& db) {
  std::string big(4000, 'x');
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        db.execute("INSERT INTO books (type, title, author, description) VALUES ('epub', "
                   "'t" +
                   std::to_string(i) + "', 'a', '" + big + "');"));
  }
  ASSERT_TRUE(db.execute("COMMIT; DELETE FROM books;"));
}

TEST(CatalogDatabase, CloseVacuumsOnlyBelowFiftyMebibytes) {
  struct Case {
    std::uint64_t reported;
    bool vacuumed;
  };
  for (const Case c : {Case{52428799, true}, Case{52428800, false}, Case{0, true}}) {
    TempDir dir;
    const std::string path = dir.file("v.db");
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    MakeFreePages(db);
    db.setFileSizeProbe([&](const std::string& p) -> std::optional<std::uint64_t> {
      EXPECT_EQ(p, path);
      return c.reported;
    });
    db.close();  // no transaction is open: COMMIT fails and the rest still runs
    EXPECT_EQ(Scalar(path, "PRAGMA freelist_count;") == 0, c.vacuumed) << c.reported;
    // ANALYZE ran last: the statistics table exists.
    EXPECT_EQ(Scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name='sqlite_stat1';"), 1);
    // The full checkpoint left nothing in the log.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal") &&
                 std::filesystem::file_size(path + "-wal") > 0);
  }
  // A size that cannot be measured counts as small.
  TempDir dir;
  CatalogDatabase db(dir.file("u.db"));
  ASSERT_TRUE(db.open());
  MakeFreePages(db);
  db.setFileSizeProbe([](const std::string&) { return std::optional<std::uint64_t>(); });
  db.close();
  EXPECT_EQ(Scalar(dir.file("u.db"), "PRAGMA freelist_count;"), 0);
}

// The statistics at close are those of the catalogue table, whole: the search index's tables
// would be read whole just to count their rows, and sampled figures mislead the planner.
TEST(CatalogDatabase, CloseAnalysesTheCatalogueTableOnly) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
      "INSERT INTO books (type, title, author) SELECT 'epub', 'title ' || x, 'author ' || (x % 97) "
      "FROM n;"));
  db.close();
  EXPECT_EQ(Scalar(path,
                   "SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE "
                   "idx = 'idx_books_author';"),
            3000);
  EXPECT_EQ(Scalar(path, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl <> 'books';"), 0);

  // They are taken again once the number of books has moved by more than a tenth: 200 more
  // books (6.7 %) keep the old figures, 200 after them (13 % in all) renew them.
  const auto addAndClose = [&](int first) {
    CatalogDatabase again(path);
    ASSERT_TRUE(again.open());
    ASSERT_TRUE(again.execute(
        "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(first) +
        " UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(first + 199) +
        ") INSERT INTO books (type, title, author) SELECT 'epub', 'title ' || x, 'more' FROM n;"));
    again.close();
  };
  const std::string analysed =
      "SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE idx = 'idx_books_author';";
  addAndClose(5001);
  EXPECT_EQ(Scalar(path, analysed), 3000);
  addAndClose(6001);
  EXPECT_EQ(Scalar(path, analysed), 3400);
}

TEST(CatalogDatabase, CloseCommitsAnOpenBatch) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute("BEGIN TRANSACTION;"));
  ASSERT_TRUE(db.execute("INSERT INTO books (type, title, author) VALUES ('epub','t','a');"));
  db.close();
  EXPECT_EQ(Scalar(path, "SELECT COUNT(*) FROM books;"), 1);
}

// The import worker writes inside its transaction while the main thread browses: each thread
// reads its own result set to the end, whatever the other does in between.
TEST(CatalogDatabase, TwoThreadsKeepTheirResultSetsApart) {
  TempDir dir;
  CatalogDatabase db(dir.file("t.db"));
  ASSERT_TRUE(db.open());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO books (type, title, author) VALUES ('pdf', 'seed" +
                           std::to_string(i) + "', 'a');"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> workerFailures{0};
  std::thread worker([&] {
    db.execute("BEGIN TRANSACTION;");
    for (int i = 0; i < 400; ++i) {
      if (!db.execute("INSERT INTO books (type, title, author) VALUES ('epub', 'w" +
                      std::to_string(i) + "', 'b');"))
        ++workerFailures;
      if (!db.query("SELECT last_insert_rowid();") || !db.nextRow() || db.columnInteger(0) <= 0)
        ++workerFailures;
      db.finishQuery();
      if (i % 50 == 49) db.execute("COMMIT; BEGIN TRANSACTION;");
    }
    db.execute("COMMIT;");
    stop = true;
  });
  int rounds = 0;
  while (!stop || rounds < 5) {
    ASSERT_TRUE(db.query("SELECT title, type FROM books WHERE type='pdf' ORDER BY id;"))
        << db.lastError();
    int n = 0;
    while (db.nextRow()) {
      EXPECT_EQ(db.columnText(1), "pdf");
      EXPECT_EQ(db.columnText(0), "seed" + std::to_string(n));
      ++n;
    }
    db.finishQuery();
    EXPECT_EQ(n, 50);
    ++rounds;
  }
  worker.join();
  EXPECT_EQ(workerFailures, 0);
  ASSERT_TRUE(db.query("SELECT COUNT(*) FROM books;"));
  ASSERT_TRUE(db.nextRow());
  EXPECT_EQ(db.columnInteger(0), 450);
  db.finishQuery();
  db.close();
}

}  // namespace
}  // namespace quillery

namespace quillery {
namespace {

// The connection's LIKE: on ASCII exactly SQLite's own (checked against it on random patterns),
// and beyond ASCII by simple case folding.
TEST(UnicodeLike, AgreesWithSQLitesLikeOnAsciiAndFoldsBeyondIt) {
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  std::mt19937 rng(3);
  auto make = [&](const char* alphabet, std::size_t max) {
    std::string s;
    const std::size_t n = rng() % (max + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % std::strlen(alphabet)];
    return s;
  };
  for (int i = 0; i < 4000; ++i) {
    const std::string text = make("aAbBc _%k", 12);
    const std::string pattern = make("aAbc%_k", 6);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  plain, ("SELECT " + SqlQuote(text) + " LIKE " + SqlQuote(pattern) + ";").c_str(),
                  -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(UnicodeLike(pattern, text), sqlite3_column_int(st, 0) == 1)
        << "«" << text << "» LIKE «" << pattern << "»";
    sqlite3_finalize(st);
  }
  sqlite3_close(plain);

  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"%\xC3\xA9mile%", "\xC3\x89MILE", true},                        // é / É
      {"\xD0\xB4\xD0\xBE\xD1\x81", "\xD0\x94\xD0\x9E\xD0\xA1", true},  // дос / ДОС
      {"%k%", "\xE2\x84\xAA", true},                                   // the Kelvin sign folds to k
      {"%s%", "\xC5\xBF", true},                                       // the long s folds to s
      {"i%", "\xC4\xB0", false},                                       // İ has no simple folding
      {"e", "\xC3\xA9", false},                                        // no accent folding
      {"strasse",
       "stra\xC3\x9F"
       "e",
       false},                         // no full folding
      {"\xCF\x83", "\xCF\x82", true},  // final sigma folds to sigma
      {"_", "\xC3\xA9", true},         // one character, two bytes
      {"_", "\xFF", true},             // a stray byte is one character
      {"\xFF", "\xFE", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UnicodeLike(c.pattern, c.text), c.matches) << c.pattern;
  // The text ends at a NUL, as SQLite's texts do.
  EXPECT_FALSE(UnicodeLike("%b", std::string("a\0b", 3)));
}

}  // namespace
}  // namespace quillery
