// SPDX-License-Identifier: GPL-3.0-or-later
// The indexed search must find exactly the rows of the plain search, in the same order, and the
// index must follow every change to the catalogue.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "browse/search/search.h"
#include "browse/search/search_bounds.h"
#include "browse/sorted_lists.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "edit/save_edits.h"
#include "reports/catalog_maintenance.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

// Words of the generated values: mixed case, quotes, wildcards, letters outside ASCII that fold
// (É, Д, Ä, Σ and final ς, the Kelvin sign and the long s that fold to ASCII letters, İ that has
// no simple folding, ß), and bytes that are not UTF-8.
const char* const kWords[] = {
    "dune",
    "Dune",
    "harry",
    "Potter",
    "o'brien",
    "O'Brien",
    "war",
    "peace",
    "the",
    "of",
    "a",
    "\xC3\x89mile",
    "\xC3\xA9mile",
    "\xC3\x89MILE",
    "100%",
    "snake_case",
    "sci-fi",
    "fantasy",
    "1999",
    "quote\"d",
    "x",
    "ab",
    "abc",
    "zola",
    "night",
    "DAY",
    "l'\xC3\xA9t\xC3\xA9",
    "\xD0\x94\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x9E\xD0\x95\xD0\x92\xD0\xA1\xD0\x9A\xD0\x98\xD0\x99",
    "\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5\xD0\xB2\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",
    "\xC3\x84RGER",
    "\xC3\xA4rger",
    "\xCE\xA3\xCE\x99\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
    "\xCF\x83\xCE\xB9\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",
    "\xE2\x84\xAA"
    "elvin",
    "kelvin",
    "\xC5\xBFun",
    "sun",
    "\xC4\xB0stanbul",
    "istanbul",
    "stra\xC3\x9F"
    "e",
    "bad\xC3(",
    "\xFF"
    "ab\xE2\x82"};
const char* const kDates[] = {"1999-05-01",  "1999",  "now",     "",           "2001-12-31",
                              "-0044-03-15", "12:30", "2451545", "not a date", "1965-08-01"};

std::string Phrase(std::mt19937& rng, int maxWords) {
  std::string out;
  const int n = static_cast<int>(rng() % maxWords);
  for (int i = 0; i < n; ++i) {
    if (i) out += rng() % 9 == 0 ? "  " : " ";  // now and then two spaces
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// A catalogue of varied rows: mixed case, quotes, wildcards, accents, odd dates, equal titles.
void Fill(CatalogDatabase& db, int rows, std::mt19937& rng) {
  static int serial = 0;  // keeps title, author and type apart across fills
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int k = 0; k < rows; ++k) {
    const int i = serial++;
    auto v = [&](int maxWords) {
      return rng() % 7 == 0 ? std::string("NULL") : SqlQuote(Phrase(rng, maxWords));
    };
    const std::string title =
        rng() % 5 == 0 ? "Same Title" : Phrase(rng, 4) + " #" + std::to_string(i);
    const std::string sql =
        "INSERT INTO books (type, title, author, description, tags, genre, isbn, date, "
        "identifier, language, rights, notes, imageData) VALUES ('epub', " +
        SqlQuote(title) + ", " + SqlQuote(Phrase(rng, 3) + " " + std::to_string(i)) + ", " + v(12) +
        ", " + v(3) + ", " + v(2) + ", " +
        (rng() % 3 ? SqlQuote(std::to_string(9780000000000LL + rng() % 100000)) : "NULL") + ", " +
        SqlQuote(kDates[rng() % std::size(kDates)]) + ", " + v(2) + ", " + v(1) + ", " + v(3) +
        ", " + v(3) + ", 'QUJD');";
    ASSERT_TRUE(db.execute(sql)) << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
}

std::vector<std::int64_t> Ids(const std::vector<BookEntry>& books) {
  std::vector<std::int64_t> ids;
  for (const BookEntry& b : books) ids.push_back(b.id);
  return ids;
}

// The first column of the first row of a query, as a number; -1 when it fails.
long long Number(CatalogDatabase& db, const std::string& sql) {
  long long n = -1;
  if (db.query(sql) && db.nextRow()) n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

// Every field of the entries, to compare lists whole.
std::vector<std::string> Fields(const std::vector<BookEntry>& books) {
  std::vector<std::string> out;
  for (const BookEntry& b : books) {
    out.push_back(std::to_string(b.id) + "|" + b.type + "|" + b.title + "|" + b.author + "|" +
                  b.publisher + "|" + b.genre + "|" + b.language + "|" + b.identifier + "|" +
                  b.isbn + "|" + b.description + "|" + b.rights + "|" + b.date + "|" + b.copyright +
                  "|" + std::to_string(b.number) + "|" + std::to_string(b.count) + "|" +
                  std::to_string(b.rating) + "|" + std::to_string(b.cost) + "|" + b.currency);
  }
  return out;
}

// Search texts made from the catalogue's own values: pieces of stored texts (so that they find
// something), with "%" and "_" put in, texts of one and two characters, letters outside ASCII in
// another case, bytes that are not UTF-8, and many words.
std::vector<std::string> GeneratedTexts(CatalogDatabase& db, std::mt19937& rng, int count) {
  std::vector<std::string> values;
  if (db.query("SELECT title FROM books UNION ALL SELECT author FROM books UNION ALL "
               "SELECT description FROM books WHERE description IS NOT NULL UNION ALL "
               "SELECT tags FROM books WHERE tags IS NOT NULL UNION ALL SELECT date FROM books;")) {
    while (db.nextRow()) values.push_back(db.columnText(0));
  }
  db.finishQuery();
  auto piece = [&]() -> std::string {
    const std::string& v = values[rng() % values.size()];
    if (v.empty()) return "x";
    const std::size_t from = rng() % v.size();
    return v.substr(from, 1 + rng() % std::min<std::size_t>(12, v.size() - from));
  };
  auto word = [&]() -> std::string { return kWords[rng() % std::size(kWords)]; };
  auto wild = [&](std::string t) {
    const int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) t.insert(rng() % (t.size() + 1), rng() % 2 ? "%" : "_");
    return t;
  };
  auto swapCase = [](std::string t) {
    for (char& c : t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return t;
  };
  std::vector<std::string> texts = {
      "%", "_", "a", "ab", "of a", "19", "1999", "-", "2026", "\xC3\xA9mile", "\xC3\x89MILE",
      "100%", "o'brien", "xyzzy",
      // A word the index looks up beside words too short for it.
      "dune x", "o'brien o'", "war ab", "the a b", "harry %", "night \xC3\xA9",
      // Words of two characters, which the pair index looks up: an apostrophe, letters that
      // fold (É, the Kelvin sign, the long s, final sigma), a pair only across two words of a
      // value ("harry dune"), pairs beside wildcards, and beside words of three or more.
      "yu", "o'", "'b", "zz", "qx", "\xC3\x89m", "m\xC3\xA9",
      "\xE2\x84\xAA"
      "e",
      "ke", "\xC5\xBFu", "su", "\xCE\xBF\xCF\x82", "\xCE\xBF\xCF\x83", "yd", "y%d", "ab%ab", "o'_r",
      "%ar", "ha%", "zz qx", "of ab", "o' brien", "dune ke", "harry yu"};
  while (static_cast<int>(texts.size()) < count) {
    std::string t;
    switch (rng() % 7) {
      case 0:
        t = piece();
        break;
      case 1:
        t = wild(piece());
        break;
      case 2:
        t = piece().substr(0, 1 + rng() % 2);
        break;
      case 3:
        t = swapCase(word());
        break;
      case 4:
        t = word() + " " + piece();
        break;
      case 5: {
        const int n = 3 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) t += (i ? (rng() % 6 ? " " : "  ") : "") + word();
        break;
      }
      default:
        t = wild(word());
        break;
    }
    texts.push_back(t);
  }
  return texts;
}

// Every generated text through both paths: the same rows, every field, in the same order.
void ExpectSameAsReference(CatalogDatabase& db, const std::string& context, int count = 120,
                           unsigned seed = 1) {
  std::mt19937 rng(seed);
  for (const std::string& field : GeneratedTexts(db, rng, count)) {
    const std::string text = NormaliseSearchText(field);
    if (text.empty()) continue;
    const auto reference = QuerySearchReference(db, text);
    ASSERT_TRUE(db.lastError().empty()) << db.lastError();
    const auto indexed = QuerySearch(db, text);
    EXPECT_EQ(Fields(indexed), Fields(reference)) << context << ": «" << field << "»";
    // The bounded ranking, where it applies, and the ranking texts, narrowed by the index where
    // it can and over every book, give the same list too.
    if (const auto ranked = RankWithinBounds(db, text)) {
      EXPECT_EQ(*ranked, Ids(reference)) << context << ": «" << field << "»";
    }
    std::vector<std::string> rankings = {SearchRankingSql(text, std::nullopt)};
    if (const auto sql = IndexedSearchSql(text)) rankings.push_back(*sql);
    for (const std::string& sql : rankings) {
      std::vector<std::int64_t> ids;
      ASSERT_TRUE(db.query(sql)) << db.lastError();
      while (db.nextRow()) ids.push_back(db.columnInteger64(0));
      EXPECT_TRUE(db.lastError().empty()) << field << ": " << db.lastError();
      db.finishQuery();
      EXPECT_EQ(ids, Ids(reference)) << context << ": «" << field << "»";
    }
  }
}

// A catalogue in a folder of its own, filled with `rows` generated books from the seed (none
// unless given); `rng` goes on from there.
struct Generated {
  TempDir dir;
  std::string path = dir.file("c.db");
  CatalogDatabase db{path};
  std::mt19937 rng;
  explicit Generated(unsigned seed) : rng(seed) { EXPECT_TRUE(db.open()) << db.lastError(); }
  Generated(int rows, unsigned seed) : Generated(seed) { Fill(db, rows, rng); }
};

TEST(SearchIndex, SameRowsInTheSameOrderAsThePlainSearch) {
  Generated generated(7);
  CatalogDatabase& db = generated.db;
  EXPECT_TRUE(DerivedDataReady(db));
  Fill(db, 600, generated.rng);
  ExpectSameAsReference(db, "generated");
  // A broad search reaches the limit through the index too.
  EXPECT_EQ(QuerySearch(db, "the").size(), QuerySearchReference(db, "the").size());
}

// Which path answers: the equality tests above hold whichever path runs, so this one checks that
// the fast ones actually run. The bounded ranking answers most generated texts; a text that may be
// part of a year is scored on the index's candidates instead; the index cannot narrow a text
// without a run of three characters, which only the character table bounds.
TEST(SearchPlan, TheFastPathsAnswerMostTexts) {
  Generated generated(7);
  CatalogDatabase& db = generated.db;
  ASSERT_TRUE(DerivedDataReady(db));
  std::mt19937& rng = generated.rng;
  Fill(db, 600, rng);
  int bounded = 0, compared = 0;
  for (const std::string& field : GeneratedTexts(db, rng, 120)) {
    const std::string text = NormaliseSearchText(field);
    if (text.empty()) continue;
    ++compared;
    if (RankWithinBounds(db, text)) ++bounded;
  }
  EXPECT_GT(bounded, compared * 2 / 3) << bounded << " of " << compared;

  EXPECT_TRUE(RankWithinBounds(db, "herbert").has_value());
  EXPECT_TRUE(SearchCandidatesSql("herbert").has_value());
  EXPECT_FALSE(RankWithinBounds(db, "2001").has_value());
  EXPECT_TRUE(IndexedSearchSql("2001").has_value());
  EXPECT_FALSE(SearchCandidatesSql("du").has_value());
  EXPECT_TRUE(RankWithinBounds(db, "du").has_value());
}

// The pair index's tokens: as LIKE reads a value (up to a NUL, folded), each distinct pair once,
// none across a space or with a byte of ill-formed UTF-8; a run's token is the same pair's.
TEST(SearchIndex, PairTokensAreTheFoldedPairsLikeSees) {
  struct Case {
    std::string value;
    const char* tokens;
  };
  const Case cases[] = {
      {"Yu yU", "79x75"},
      {std::string("ab\0cd", 5), "61x62"},
      {"a\xFF"
       "b",
       ""},
      {"\xE2\x84\xAA"
       "e",
       "6bx65"},  // the Kelvin sign folds to k
      {"O'Neil", "27x6e 65x69 69x6c 6ex65 6fx27"},
      {"\xCE\xA3\xCF\x82", "3c3x3c3"},  // capital and final sigma both fold to σ
      {"\xF0\x9F\x98\x80"
       "0",
       "1f600x30"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CharacterPairs(c.value), c.tokens) << c.value;
  EXPECT_EQ(PairToken("yU"), "79x75");
  EXPECT_EQ(PairToken("\xE2\x84\xAA"
                      "E"),
            "6bx65");
  for (const char* run : {"y", "yuk", "y ", " u",
                          "\xFF"
                          "a",
                          ""})
    EXPECT_FALSE(PairToken(run).has_value()) << run;
  EXPECT_FALSE(PairToken(std::string("a\0", 2)).has_value());
}

// A word of two characters is looked up in the pair index, which knows exactly which columns hold
// the pair as LIKE folds it: the candidates are exactly the books found, and each one's bound is
// its score. Every filler book holds both letters of each pair, and the pair only across a space
// or a comma, so the character table alone would offer them all.
TEST(SearchPlan, AWordOfTwoCharactersIsBoundedExactlyByItsPair) {
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db.execute(
        "INSERT INTO books(type, title, author, description, tags, notes, imageData) VALUES "
        "('epub', 'Filler " +
        std::to_string(i) +
        "', 'Mary Urquhart', 'buy useful o ''clock me \xC3\xA9 k e s u \xCE\xBF \xCF\x82 "
        "a,b', 'tag', 'k e', 'QUJD');"))
        << db.lastError();
  }
  struct Row {
    const char* column;
    const char* value;
  };
  const Row rows[] = {
      {"title", "Yukon Tales"},
      {"description", "a night in a yurt"},  // only in the description
      {"author", "Pat O'Neil"},
      {"notes", "\xC3\x89MILE"},  // É folds to é
      {"tags",
       "\xE2\x84\xAA"
       "elvin"},  // the Kelvin sign folds to k
      {"genre",
       "\xC5\xBF"
       "un"},                          // the long s folds to s
      {"rights", "\xCE\x9F\xCE\xA3"},  // capital omicron, sigma
      {"identifier",
       "x\x01"
       "ab"},  // a control character
  };
  for (const Row& r : rows) {
    const bool title = std::string(r.column) == "title";
    ASSERT_TRUE(db.execute("INSERT INTO books(type, title" +
                           (title ? std::string() : ", " + std::string(r.column)) +
                           ", imageData) VALUES ('pdf', " + (title ? "" : "'Other', ") +
                           SqlQuote(r.value) + ", 'QUJD');"))
        << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
  ASSERT_TRUE(WaitForDerivedData(db));

  struct Case {
    const char* text;
    std::size_t found;
  };
  const Case cases[] = {{"yu", 2},
                        {"o'", 1},
                        {"\xC3\xA9m", 1},
                        {"ke", 1},
                        {"su", 1},
                        {"\xCF\x83\xCF\x83", 0},
                        {"\xCE\xBF\xCF\x83", 1},
                        {"\x01"
                         "a",
                         1},
                        {"ab", 1},
                        {"uy", 300},
                        {"y,", 0},
                        {"qx", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = NormaliseSearchText(c.text);
    std::map<std::int64_t, double> scores;
    ASSERT_TRUE(db.query(SearchRankingSql(text, std::nullopt))) << db.lastError();
    while (db.nextRow()) scores[db.columnInteger64(0)] = db.columnReal(1);
    db.finishQuery();
    EXPECT_EQ(scores.size(), std::min<std::size_t>(c.found, kSearchLimit));
    const std::optional<std::vector<Bound>> bounds = BoundsFromIndexes(db, text);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->size(), c.found);
    for (const Bound& b : *bounds) {
      auto it = scores.find(b.id);
      if (it == scores.end()) {
        EXPECT_GT(c.found, static_cast<std::size_t>(kSearchLimit)) << "book " << b.id;
        continue;
      }
      EXPECT_DOUBLE_EQ(b.bound, it->second) << "book " << b.id;
    }
    EXPECT_EQ(RankWithinBounds(db, text), std::optional(Ids(QuerySearchReference(db, text))));
  }
}

// Rows in the index, over every partition.
long long IndexedBooks(CatalogDatabase& db) {
  long long n = 0;
  for (int k = 0; k < kTrigramPartitions; ++k) {
    const long long part = Number(db, "SELECT COUNT(*) FROM " + TrigramTable(k) + "_docsize;");
    if (part < 0) return -1;
    n += part;
  }
  return n;
}

TEST(SearchIndex, FollowsInsertsUpdatesDeletesAndEmptying) {
  Generated generated(300, 11);
  CatalogDatabase& db = generated.db;
  std::mt19937& rng = generated.rng;

  ASSERT_TRUE(
      db.execute("UPDATE books SET title='Dune reborn ' || id, notes='harry' WHERE id % 3 = 0;"));
  ASSERT_TRUE(
      db.execute("UPDATE books SET description=NULL, tags='O''Brien war' WHERE id % 5 = 1;"));
  ASSERT_TRUE(db.execute("UPDATE books SET id=id+10000 WHERE id % 7 = 2;"));
  ASSERT_TRUE(db.execute("UPDATE books SET imageData='eHl6' WHERE id % 2 = 0;"));
  ASSERT_TRUE(db.execute("DELETE FROM books WHERE id % 4 = 1;"));
  // A REPLACE that removes another row takes that row's entries with it.
  ASSERT_TRUE(
      db.execute("INSERT OR REPLACE INTO books(id, type, title, author) VALUES "
                 "(2, 'epub', 'Replaced', 'Someone');"));
  Fill(db, 100, rng);
  EXPECT_EQ(IndexedBooks(db), Number(db, "SELECT COUNT(*) FROM books;"));
  EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_chars;"),
            Number(db, "SELECT COUNT(*) FROM books;"));
  ExpectSameAsReference(db, "after changes", 80, 2);

  // Deleting every row on this connection takes every entry with it at once.
  ASSERT_TRUE(db.execute("DELETE FROM books;"));
  EXPECT_EQ(IndexedBooks(db), 0);
  EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_chars;"), 0);
  Fill(db, 50, rng);
  ExpectSameAsReference(db, "refilled", 60, 3);
}

TEST(SearchIndex, OlderCatalogueGetsItsDerivedDataOnceAndAMissingTriggerRebuildsIt) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    // A catalogue of an earlier version: triggers in the file that wrote an FTS5 table.
    ASSERT_NO_FATAL_FAILURE(test::RawExec(
        path, std::string(kCreateBooksTable) +
                  "CREATE VIRTUAL TABLE books_fts USING fts5(title, content='', "
                  "tokenize='trigram');"
                  "CREATE TRIGGER books_fts_insert AFTER INSERT ON books BEGIN "
                  "INSERT INTO books_fts(rowid, title) VALUES (new.id, new.title); END;"
                  "INSERT INTO books(type,title,author,date) VALUES "
                  "('epub','Dune','Frank Herbert','1965-08-01'),"
                  "('pdf','Memoir','O''Brien','1999-01-01');"));
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  // No trigger of the file names a module any more, from the opening on; the derived data is
  // built in the background.
  EXPECT_EQ(Number(db,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND "
                   "sql LIKE '%fts%';"),
            0);
  ASSERT_TRUE(WaitForDerivedData(db));
  EXPECT_EQ(Number(db,
                   "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'books_fts%' AND "
                   "name NOT LIKE 'books_fts\\_%' ESCAPE '\\';"),
            0);
  ASSERT_TRUE(IndexedSearchSql("herbert").has_value());
  ASSERT_TRUE(db.query(*IndexedSearchSql("herbert")));
  ASSERT_TRUE(db.nextRow());
  EXPECT_EQ(db.columnInteger64(0), 1);  // Dune
  db.finishQuery();
  db.close();

  // Without one of its noting triggers the file can no longer tell of other programs' writes:
  // the next opening makes everything afresh.
  ASSERT_NO_FATAL_FAILURE(
      test::RawExec(path,
                    "DROP TRIGGER books_dirty_insert; INSERT INTO "
                    "books(type,title,author) VALUES ('cbz','Saga','Vaughan');"));
  CatalogDatabase again(path);
  ASSERT_TRUE(again.open());
  EXPECT_EQ(Number(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'books_dirty_insert';"),
            1);
  EXPECT_EQ(QuerySearch(again, "vaughan").size(), 1u);
  ASSERT_TRUE(WaitForDerivedData(again));
  ASSERT_TRUE(again.query(*IndexedSearchSql("vaughan")));
  EXPECT_TRUE(again.nextRow());
  again.finishQuery();
}

// A program other than ours: SQLite without our functions, and refusing to touch any table of
// the full-text index, as a build without the module would fail to.
struct ForeignWriter {
  sqlite3* raw = nullptr;
  explicit ForeignWriter(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_set_authorizer(
        raw,
        [](void*, int, const char* a, const char*, const char*, const char*) {
          return a && std::string(a).rfind("books_fts", 0) == 0 ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
  }
  ~ForeignWriter() { sqlite3_close(raw); }
  int run(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    return rc;
  }
};

TEST(SearchIndex, OtherProgramsWritesAreFoundAtTheNextOpening) {
  Generated generated(300, 13);
  generated.db.close();
  const std::string& path = generated.path;
  {
    ForeignWriter other(path);
    // Plain writes and every conflict clause, a reused id among them; none reaches a module or
    // a constraint of ours.
    other.run(
        "INSERT INTO books(type, title, author, description) VALUES "
        "('epub', 'Foreign Dune', 'Other Program', 'desert planet');");
    other.run("DELETE FROM books WHERE id IN (5, 6, 7, 8);");
    other.run(
        "INSERT OR ABORT INTO books(id, type, title, author) VALUES (5, 'epub', 'Abort Dune', "
        "'x');");
    other.run(
        "INSERT OR ROLLBACK INTO books(id, type, title, author) VALUES (6, 'epub', 'Rollback', "
        "'y');");
    other.run(
        "INSERT OR FAIL INTO books(id, type, title, author) VALUES (7, 'epub', 'Fail Dune', 'z');");
    other.run(
        "INSERT OR IGNORE INTO books(id, type, title, author) VALUES (8, 'epub', 'Ignore', 'w');");
    other.run("UPDATE OR IGNORE books SET title = 'Ignored update dune' WHERE id = 9;");
    other.run("UPDATE OR ABORT books SET notes = 'harry' WHERE id % 10 = 3;");
    other.run(
        "INSERT OR REPLACE INTO books(id, type, title, author) VALUES (10, 'epub', 'Replace', "
        "'v');");
    // Values as Python, Go or C bind them: bytes, numbers.
    other.run(
        "INSERT INTO books(type, title, author, description, tags) VALUES "
        "('pdf', CAST('Blob Dune' AS BLOB), X'C3894D494C45', X'6475006E65', CAST('war' AS BLOB));");
    other.run("UPDATE books SET author = CAST(author AS BLOB), genre = 12.5 WHERE id % 9 = 4;");
    // Rows added with triggers off.
    int off = 0;
    sqlite3_db_config(other.raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off);
    other.run(
        "INSERT INTO books(type, title, author, rights) VALUES ('cbz', 'Silent Dune', 'q', "
        "'harry');");
    other.run("UPDATE books SET title = 'Silently renamed' WHERE id = 11;");
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(WaitForDerivedData(db));
  EXPECT_EQ(IndexedBooks(db), Number(db, "SELECT COUNT(*) FROM books;"));
  for (const char* text : {"dune", "harry", "\xC3\xA9mile", "du", "war", "12.5", "silently"}) {
    EXPECT_EQ(Fields(QuerySearch(db, text)), Fields(QuerySearchReference(db, text))) << text;
  }
  EXPECT_EQ(Fields(QuerySearch(db, "silently")).size(), 1u);
  ExpectSameAsReference(db, "foreign writes", 120, 4);
}

TEST(SearchIndex, ATitleDeclaredWithoutRegardToCaseKeepsSQLitesOrderOfTies) {
  TempDir dir;
  const std::string path = dir.file("nocase.db");
  {
    std::string create = kCreateBooksTable;
    create.replace(create.find("title TEXT"), 10, "title TEXT COLLATE NOCASE");
    ForeignWriter other(path);
    other.run(create);
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute("BEGIN;"));
  const char* const titles[] = {"dune", "Dune", "DUNE", "alpha", "Alpha",
                                "beta", "Beta", "ZETA", "zeta"};
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO books(type, title, author, description) VALUES ('epub', " +
                           SqlQuote(titles[i % std::size(titles)]) + ", " +
                           SqlQuote("writer " + std::to_string(i)) + ", " +
                           SqlQuote(i % 3 ? "dune sand" : "sand") + ");"))
        << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
  for (const char* text : {"dune", "sand", "%", "d", "writer", "a"}) {
    const auto reference = QuerySearchReference(db, text);
    EXPECT_EQ(Fields(QuerySearch(db, text)), Fields(reference)) << text;
    if (const auto ranked = RankWithinBounds(db, text)) {
      EXPECT_EQ(*ranked, Ids(reference)) << text;
    }
  }
}

// --- deleted means gone ---------------------------------------------------------------------

// Whether any file of the catalogue (the database, its log) holds the bytes.
bool AnyFileHolds(const std::string& path, const std::string& bytes) {
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::ifstream in(path + suffix, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (content.find(bytes) != std::string::npos) return true;
  }
  return false;
}

// How many of the terms any partition of an index (the trigrams' or the pairs') still lists,
// read back as SQLite's fts5vocab reads them.
long long TermsListed(CatalogDatabase& db, std::string (*tableOf)(int),
                      const std::vector<std::string>& terms) {
  std::string wanted;
  for (const std::string& t : terms) wanted += (wanted.empty() ? "" : ", ") + SqlQuote(t);
  long long n = 0;
  for (int k = 0; k < kTrigramPartitions; ++k) {
    const std::string table = tableOf(k);
    EXPECT_TRUE(
        db.execute("DROP TABLE IF EXISTS temp.vocab; CREATE VIRTUAL TABLE temp.vocab USING "
                   "fts5vocab(main, " +
                   table + ", 'row');"))
        << db.lastError();
    n += Number(db, "SELECT COUNT(*) FROM temp.vocab WHERE term IN (" + wanted + ");");
  }
  db.execute("DROP TABLE IF EXISTS temp.vocab;");
  return n;
}

// The trigrams of the texts' rare beginnings ("qzv..." holds no other book).
long long TrigramsListed(CatalogDatabase& db, const std::vector<std::string>& texts) {
  std::vector<std::string> trigrams;
  for (const std::string& t : texts) {
    for (std::size_t i = 0; i < 3 && i + 3 <= t.size(); ++i) trigrams.push_back(t.substr(i, 3));
  }
  return TermsListed(db, TrigramTable, trigrams);
}

// The pair index's tokens of runs of two characters.
long long PairsListed(CatalogDatabase& db, const std::vector<std::string>& runs) {
  std::vector<std::string> tokens;
  for (const std::string& r : runs) tokens.push_back(PairToken(r).value());
  return TermsListed(db, PairTable, tokens);
}

TEST(DeletedMeansGone, OneBooksTextsLeaveEveryTableIndexAndFileAtOnce) {
  Generated generated(400, 17);
  CatalogDatabase& db = generated.db;
  const std::string& path = generated.path;
  // Words no other book holds, in every searched column.
  const std::vector<std::string> secret = {"qzvtitlemark", "qzvauthormark", "qzvdescmark",
                                           "qzvnotesmark", "qzvtagsmark"};
  ASSERT_TRUE(db.execute(
      "INSERT INTO books(type, title, author, description, notes, tags, rights, imageData) VALUES "
      "('epub', 'The qzvtitlemark', 'qzvauthormark', 'A long qzvdescmark text \xC7\x82qz', "
      "'qzvnotesmark', 'qzvtagsmark', 'qzvrightsmark', 'QUJD');"));
  const std::int64_t id = Number(db, "SELECT MAX(id) FROM books;");
  // A second book in the same partition stays searchable.
  ASSERT_TRUE(db.execute("INSERT INTO books(id, type, title, author) VALUES (" +
                         std::to_string(id + kTrigramPartitions) + ", 'epub', 'qzwkeeper', 'x');"));
  db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
  ASSERT_TRUE(AnyFileHolds(path, "qzvdescmark"));  // the scan would see it
  // The index stores a term in full where it shares no first byte with the term before it:
  // no other book holds a character of this lead byte, so its trigram's bytes show.
  ASSERT_TRUE(AnyFileHolds(path, "\xC7\x82qz"));
  ASSERT_GT(TrigramsListed(db, secret), 0);
  // Pairs no other book holds: "zv" in every column, and one of the character above.
  const std::vector<std::string> secretPairs = {"zv", "\xC7\x82q"};
  ASSERT_EQ(PairsListed(db, secretPairs), 2);
  ASSERT_EQ(QuerySearch(db, "qzvnotesmark").size(), 1u);
  ASSERT_EQ(QuerySearch(db, "zv").size(), 1u);

  ASSERT_TRUE(DeleteBookEntry(db, id));
  EXPECT_TRUE(QuerySearch(db, "qzvnotesmark").empty());
  EXPECT_EQ(TrigramsListed(db, secret), 0);
  EXPECT_EQ(PairsListed(db, secretPairs), 0);
  EXPECT_TRUE(QuerySearch(db, "zv").empty());
  EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_chars WHERE id = " + std::to_string(id) + ";"),
            0);
  for (const std::string& word : secret) EXPECT_FALSE(AnyFileHolds(path, word)) << word;
  EXPECT_FALSE(AnyFileHolds(path, "qzvrightsmark"));
  EXPECT_FALSE(AnyFileHolds(path, "\xC7\x82qz"));
  EXPECT_EQ(QuerySearch(db, "qzwkeeper").size(), 1u);
  ExpectSameAsReference(db, "after the deletion", 40, 5);
  // Neither a VACUUM nor the closing brings anything back.
  db.close();
  for (const std::string& word : secret) EXPECT_FALSE(AnyFileHolds(path, word)) << word;
}

TEST(DeletedMeansGone, EmptyingEmptiesEveryDerivedTableBeforeItsVacuum) {
  Generated generated(300, 19);
  CatalogDatabase& db = generated.db;
  const std::string& path = generated.path;
  std::mt19937& rng = generated.rng;
  ASSERT_TRUE(
      db.execute("INSERT INTO books(type, title, description) VALUES "
                 "('epub', 'qzvclearmark', 'qzvcleardesc');"));
  ASSERT_TRUE(ClearCatalogRows(db));
  EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books;"), 0);
  EXPECT_EQ(IndexedBooks(db), 0);
  EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_chars;"), 0);
  EXPECT_EQ(TrigramsListed(db, {"qzvclearmark", "qzvcleardesc"}), 0);
  EXPECT_EQ(PairsListed(db, {"zv", "qz"}), 0);
  EXPECT_FALSE(AnyFileHolds(path, "qzvclearmark"));
  EXPECT_FALSE(AnyFileHolds(path, "qzvcleardesc"));
  // The derived data still follows the next books.
  EXPECT_TRUE(DerivedDataReady(db));
  Fill(db, 60, rng);
  EXPECT_EQ(IndexedBooks(db), 60);
  ExpectSameAsReference(db, "after emptying", 40, 6);
}

// --- letters outside ASCII --------------------------------------------------------------------

TEST(SearchIndex, LettersOutsideAsciiMatchWithoutRegardToCase) {
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute(
      "INSERT INTO books(type, title, author, description) VALUES "
      "('epub', '\xC3\x89MILE', 'one', NULL), ('epub', '\xC3\x89mile', 'two', NULL), "
      "('epub', 'emile', 'three', NULL), "
      "('epub', "
      "'\xD0\x94\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x9E\xD0\x95\xD0\x92\xD0\xA1\xD0\x9A\xD0\x98\xD0\x99', "
      "'four', NULL), "
      "('epub', 'Der \xC3\x84RGER', 'five', NULL), ('epub', 'mein \xC3\xA4rger', 'six', NULL), "
      "('epub', '\xC4\xB0stanbul', 'seven', NULL), ('epub', 'istanbul', 'eight', NULL);"));
  struct Case {
    const char* field;
    std::vector<std::string> authors;  // in the order found
  };
  const Case cases[] = {
      {"\xC3\xA9mile", {"one", "two"}},  // «émile» finds «ÉMILE» and «Émile», not «emile»
      {"\xC3\x89MILE", {"one", "two"}},
      {"\xC3\xA9", {"one", "two"}},  // one letter: through the character table
      {"\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5\xD0\xB2\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",
       {"four"}},
      {"\xC3\xA4rger", {"five", "six"}},
      {"\xC3\x84RGER", {"five", "six"}},
      {"\xC4\xB0stanbul", {"seven"}},  // «İ» has no simple folding: it matches itself
      {"istanbul", {"eight"}},
  };
  for (const Case& c : cases) {
    const std::string text = NormaliseSearchText(c.field);
    const auto found = QuerySearch(db, text);
    std::vector<std::string> authors;
    for (const BookEntry& b : found) authors.push_back(b.author);
    EXPECT_EQ(authors, c.authors) << c.field;
    EXPECT_EQ(Fields(found), Fields(QuerySearchReference(db, text))) << c.field;
  }
  // LIKE itself, on the connection, for any program that asks it.
  EXPECT_EQ(Number(db, "SELECT '\xC3\x89MILE' LIKE '%\xC3\xA9mile%';"), 1);
  EXPECT_EQ(Number(db,
                   "SELECT 'stra\xC3\x9F"
                   "e' LIKE 'STRASSE';"),
            0);  // no full folding
}

TEST(SearchIndex, ACatalogueMissingAnIndexedColumnKeepsNoHalfIndex) {
  TempDir dir;
  const std::string path = dir.file("odd.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw, "CREATE TABLE books (id INTEGER PRIMARY KEY, type TEXT, title TEXT);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_FALSE(DerivedDataReady(db));
  EXPECT_FALSE(DerivedDataReady(db));
  // Writing still works: no trigger names a column the table lacks.
  EXPECT_TRUE(db.execute("INSERT INTO books(type,title) VALUES ('epub','Dune');"))
      << db.lastError();
}

TEST(SearchIndex, BoundedRankingKeepsTheOrderWhereBoundsTieAndOverestimate) {
  // Few distinct values, so scores tie across hundreds of books at the 200th place (for "%" all
  // but the untitled reach the highest bound, so the title index is walked), equal (and
  // missing) titles abound, and "Émile" is held by the index for "émile" (it folds the accent's
  // case; LIKE does not), so many bounds lie above the true score.
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  const char* const vocabulary[] = {"dune", "Dune",  "DUNE", "\xC3\xA9mile", "\xC3\x89mile", "sand",
                                    "worm", "alpha", ""};
  std::mt19937 rng(5);
  auto pick = [&] { return std::string(vocabulary[rng() % std::size(vocabulary)]); };
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < 1500; ++i) {
    const std::string sql =
        "INSERT INTO books (type, date, title, author, description, tags, genre, rights, notes) "
        "VALUES ('epub', '2001-01-01', " +
        (i % 10 == 0 ? std::string("NULL") : SqlQuote(pick() + " " + pick())) + ", " +
        SqlQuote(pick() + " " + std::to_string(i)) + ", " +
        SqlQuote(pick() + " " + pick() + " " + pick()) + ", " + SqlQuote(pick()) + ", " +
        SqlQuote(pick()) + ", " + SqlQuote(pick()) + ", " + SqlQuote(pick()) + ");";
    ASSERT_TRUE(db.execute(sql)) << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
  // Runs the trigram index can look up, then texts only the character table can bound.
  for (const char* text :
       {"dune", "\xC3\xA9mile", "dune sand", "\xC3\xA9mile dune", "worm", "alpha dune", "dune dune",
        "and", "d", "du", "e", "du a", "%", "_", "\xC3\xA9", "d%e"}) {
    const auto reference = QuerySearchReference(db, text);
    const auto ranked = RankWithinBounds(db, text);
    ASSERT_TRUE(ranked.has_value()) << text;
    EXPECT_EQ(*ranked, Ids(reference)) << text;
  }
}

// --- the listing index ----------------------------------------------------------------------

std::string Plan(CatalogDatabase& db, const std::string& sql) {
  std::string plan;
  EXPECT_TRUE(db.query("EXPLAIN QUERY PLAN " + sql)) << db.lastError();
  while (db.nextRow()) plan += db.columnText(3) + "\n";
  db.finishQuery();
  return plan;
}

// Rows with many ties in every sort key, so an order that differed only among equals shows.
void FillListFields(CatalogDatabase& db) {
  ASSERT_TRUE(db.execute(
      "UPDATE books SET type = CASE id % 4 WHEN 0 THEN 'PDF' WHEN 1 THEN 'pdf' ELSE 'epub' END, "
      "publisher = CASE id % 3 WHEN 0 THEN 'Pub' WHEN 1 THEN 'pub' ELSE NULL END, "
      "rating = id % 4, copyright = CASE id % 2 WHEN 0 THEN 'c' END, number = id % 5, "
      "count = id % 7, cost = id * 0.5, currency = CASE id % 3 WHEN 0 THEN '' WHEN 1 THEN 'EUR' "
      "END, "
      "modification_date = CASE id % 5 WHEN 0 THEN NULL ELSE '2024-0' || (id % 3 + 1) END;"))
      << db.lastError();
}

TEST(ListingIndex, ListsAreTheTablesInEverySortOrderAndNeverReadTheTable) {
  Generated generated(400, 11);
  CatalogDatabase& db = generated.db;
  FillListFields(db);

  // Every list statement of the window, in every sort order and with a type and a facet filter.
  std::vector<std::string> texts = {ShowTypeSql(0), ShowTypeSql(5)};
  for (int n = 1; n <= 6; ++n) {
    texts.push_back(CatalogListSql(SortOrderBy(n)));
    ViewState view;
    view.orderBy = SortOrderBy(n);
    view.typeSegment = n % 2 ? 0 : 5;
    texts.push_back(ApplyViewSql(view));
  }
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row += (text ? reinterpret_cast<const char*>(text) : "NULL") + std::string("|");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  };
  std::vector<std::vector<std::string>> withIndex;
  for (const std::string& sql : texts) {
    EXPECT_NE(Plan(db, sql).find("COVERING INDEX idx_books_list"), std::string::npos) << sql;
    withIndex.push_back(rows(sql));
  }
  // A table scan gives the same rows in the same order, equal keys included (the sort keys have
  // many ties: equal titles, NULL and repeated dates, publishers differing only in case).
  ASSERT_TRUE(db.execute("DROP INDEX idx_books_list;"));
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(rows(texts[i]), withIndex[i]) << texts[i];
}

TEST(ListingIndex, WindowsValueListsAreTheStatementsWithTheirCaseTiesInOrder) {
  Generated generated(400, 13);
  CatalogDatabase& db = generated.db;
  // Spellings differing only in case are ties of the lists' order. Their first books' ids
  // ("Ann" 1, "ANN" 2, "ann" 5; "pub" 1, "Pub" 4) disagree with byte order, so a list that broke
  // the ties by the wrong rule would show.
  ASSERT_TRUE(db.execute(
      "UPDATE books SET title = 'Book ' || id, author = CASE id % 5 WHEN 0 THEN 'ann' WHEN 1 "
      "THEN 'Ann' WHEN 2 THEN 'ANN' WHEN 3 THEN '' ELSE 'Bob ' || (id % 7) END, "
      "publisher = CASE id % 4 WHEN 0 THEN 'Pub' WHEN 1 THEN 'pub' WHEN 2 THEN NULL ELSE "
      "'Orbit ' || (id % 9) END, genre = CASE id % 3 WHEN 0 THEN 'SF' WHEN 1 THEN 'sf' ELSE "
      "'Sf' END;"))
      << db.lastError();
  auto same = [&](const char* when) {
    for (FacetKind kind : kFacetFillOrder)
      EXPECT_EQ(ListFacetValues(db, kind), QueryFacetValues(db, kind))
          << when << ", list " << static_cast<int>(kind);
  };
  same("no statistics");
  const std::vector<std::string> authors = ListFacetValues(db, FacetKind::Author);
  EXPECT_EQ(std::vector<std::string>(authors.begin(), authors.begin() + 4),
            (std::vector<std::string>{"All", "ANN", "Ann", "ann"}));
  const std::vector<std::string> publishers = ListFacetValues(db, FacetKind::Publisher);
  ASSERT_EQ(publishers.size(), 12u);
  EXPECT_EQ(publishers[10], "pub");
  EXPECT_EQ(publishers[11], "Pub");
  EXPECT_EQ(ListFacetValues(db, FacetKind::Genre),
            (std::vector<std::string>{"All", "SF", "Sf", "sf"}));
  ASSERT_TRUE(db.execute("ANALYZE;"));
  same("statistics taken");
  // Values another program stored as numbers or bytes: the statement decides.
  ASSERT_TRUE(
      db.execute("UPDATE books SET publisher = 7 WHERE id = 8; "
                 "UPDATE books SET author = X'414E4E' WHERE id = 10;"));
  same("a number and a blob among the values");
}

TEST(ListingIndex, AnIndexOfAnotherDefinitionIsReplacedAtOpening) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto stored = [](CatalogDatabase& db) {
    std::string sql;
    if (db.query("SELECT sql FROM sqlite_master WHERE name='idx_books_list';") && db.nextRow())
      sql = db.columnText(0);
    db.finishQuery();
    return sql;
  };
  std::string current;
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    current = stored(db);
    ASSERT_NE(current.find("currency, modification_date, tags)"), std::string::npos) << current;
    ASSERT_TRUE(
        db.execute("DROP INDEX idx_books_list; CREATE INDEX idx_books_list ON books(id, type);"));
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_EQ(stored(db), current);
}

}  // namespace
}  // namespace quillery
