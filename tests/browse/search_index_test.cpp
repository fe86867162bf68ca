// The indexed search must find exactly the rows of the plain search, in the same order, and the
// index must follow every change to the catalogue.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "browse/search_query.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

const char* const kWords[] = {
    "dune", "Dune", "harry", "Potter", "o'brien", "O'Brien", "war", "peace", "the", "of",
    "a", "\xC3\x89mile", "\xC3\xA9mile", "100%", "snake_case", "sci-fi", "fantasy", "1999",
    "quote\"d", "x", "ab", "abc", "zola", "night", "DAY", "l'\xC3\xA9t\xC3\xA9"};
const char* const kDates[] = {"1999-05-01", "1999", "now",   "",           "2001-12-31",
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
    const std::string title = rng() % 5 == 0 ? "Same Title" : Phrase(rng, 4) + " #" + std::to_string(i);
    const std::string sql =
        "INSERT INTO books (type, title, author, description, tags, genre, isbn, date, "
        "identifier, language, rights, notes, imageData) VALUES ('epub', " +
        SqlQuote(title) + ", " + SqlQuote(Phrase(rng, 3) + " " + std::to_string(i)) + ", " + v(12) + ", " + v(3) + ", " + v(2) + ", " +
        (rng() % 3 ? SqlQuote(std::to_string(9780000000000LL + rng() % 100000)) : "NULL") +
        ", " + SqlQuote(kDates[rng() % std::size(kDates)]) + ", " + v(2) + ", " + v(1) + ", " +
        v(3) + ", " + v(3) + ", 'QUJD');";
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
                  b.isbn + "|" + b.description + "|" + b.rights + "|" + b.date + "|" +
                  b.copyright + "|" + std::to_string(b.number) + "|" + std::to_string(b.count) +
                  "|" + std::to_string(b.rating) + "|" + std::to_string(b.cost) + "|" + b.currency);
  }
  return out;
}

// Every query of the table through both paths; `narrowed` says the index decided it.
void ExpectSameAsReference(CatalogDatabase& db, const std::string& context) {
  int bounded = 0;
  struct Query {
    const char* field;
    bool narrowed;
  };
  const Query queries[] = {
      {"dune", true},           {"Harry Potter", true},      {"  harry   potter ", true},
      {"o'brien", true},        {"war of the", true},         {"the", true},
      {"%", false},             {"_", false},                 {"a", false},
      {"ab", false},            {"of a", false},               {"1999", true},
      {"199", true},            {"19", false},                {"-", false},
      {"2026", true},           {"-044", true},               {"4707", true},
      {"d%e", false},           {"du_e", false},              {"dun%", true},
      {"\xC3\xA9mile", true},   {"\xC3\x89MILE", true},       {"100%", true},
      {"snake_case", true},     {"quote\"d", true},           {"sci-fi dune", true},
      {"1999 dune", true},      {"zola night day", true},     {"l'\xC3\xA9t\xC3\xA9", true},
      {"978000", true},         {"abc abc abc", true},        {"xyzzy", true},
  };
  for (const Query& q : queries) {
    const std::string text = NormaliseSearchText(q.field);
    EXPECT_EQ(IndexedSearchSql(text).has_value(), q.narrowed) << q.field;
    const auto reference = QuerySearchReference(db, text);
    ASSERT_TRUE(db.lastError().empty()) << db.lastError();
    const auto indexed = QuerySearch(db, text);
    EXPECT_EQ(Fields(indexed), Fields(reference)) << context << ": " << q.field;
    // The ranking texts themselves, not a fallback, give the same rows: narrowed by the index
    // where it can, and over every book.
    std::vector<std::string> rankings = {SearchRankingSql(text, std::nullopt)};
    if (const auto sql = IndexedSearchSql(text)) rankings.push_back(*sql);
    // The bounded ranking, where it applies, scores few books and still gives the same list.
    if (const auto ranked = RankWithinBounds(db, text)) {
      EXPECT_EQ(*ranked, Ids(reference)) << context << ": " << q.field;
      ++bounded;
    }
    for (const std::string& sql : rankings) {
      std::vector<std::int64_t> ids;
      ASSERT_TRUE(db.query(sql)) << db.lastError();
      while (db.nextRow()) ids.push_back(db.columnInteger64(0));
      EXPECT_TRUE(db.lastError().empty()) << q.field << ": " << db.lastError();
      db.finishQuery();
      EXPECT_EQ(ids, Ids(reference)) << context << ": " << q.field;
    }
  }
  // The trigram index bounds the texts it can look up, the character table those it cannot
  // narrow; the eight it narrows through a possible year ("1999", "100%", "1999 dune", ...) are
  // scored on its candidates instead.
  EXPECT_EQ(bounded, static_cast<int>(std::size(queries)) - 8) << context;
}

TEST(SearchIndex, SameRowsInTheSameOrderAsThePlainSearch) {
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  EXPECT_TRUE(SearchIndexReady(db));
  std::mt19937 rng(7);
  Fill(db, 600, rng);
  ExpectSameAsReference(db, "generated");
  // A broad search reaches the limit through the index too.
  EXPECT_EQ(QuerySearch(db, "the").size(), QuerySearchReference(db, "the").size());
}

TEST(SearchIndex, FollowsInsertsUpdatesDeletesAndEmptying) {
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  std::mt19937 rng(11);
  Fill(db, 300, rng);

  ASSERT_TRUE(db.execute("UPDATE books SET title='Dune reborn ' || id, notes='harry' WHERE id % 3 = 0;"));
  ASSERT_TRUE(db.execute("UPDATE books SET description=NULL, tags='O''Brien war' WHERE id % 5 = 1;"));
  ASSERT_TRUE(db.execute("UPDATE books SET id=id+10000 WHERE id % 7 = 2;"));
  ASSERT_TRUE(db.execute("UPDATE books SET imageData='eHl6' WHERE id % 2 = 0;"));
  ASSERT_TRUE(db.execute("DELETE FROM books WHERE id % 4 = 1;"));
  Fill(db, 100, rng);
  ExpectSameAsReference(db, "after changes");

  auto indexed = [&](const std::string& sql) { return Number(db, sql); };
  // Emptying leaves the index entries behind (a search still finds nothing); the first insert
  // into the empty catalogue drops them.
  ASSERT_TRUE(db.execute("DELETE FROM books;"));
  EXPECT_TRUE(QuerySearch(db, "dune").empty());
  EXPECT_TRUE(QuerySearch(db, "%").empty());
  ASSERT_TRUE(db.execute("INSERT INTO books(type,title,author) VALUES ('epub','Dune','Frank');"));
  EXPECT_EQ(indexed("SELECT COUNT(*) FROM books_fts_docsize;"), 1);
  EXPECT_EQ(indexed("SELECT COUNT(*) FROM books_fts WHERE books_fts MATCH '\"dun\"';"), 1);
  EXPECT_EQ(indexed("SELECT COUNT(*) FROM books_chars;"), 1);
  ASSERT_TRUE(db.execute("INSERT INTO books(type,title,author) VALUES ('epub','Emma','Jane');"));
  EXPECT_EQ(indexed("SELECT COUNT(*) FROM books_chars;"), 2);
  Fill(db, 50, rng);
  ExpectSameAsReference(db, "refilled");
}

TEST(SearchIndex, OlderCatalogueGetsItsIndexOnceAndAMissingTriggerRebuildsIt) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    // A catalogue written before the index existed: the table and rows only.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, kCreateBooksTable, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO books(type,title,author,date) VALUES "
                           "('epub','Dune','Frank Herbert','1965-08-01'),"
                           "('pdf','Memoir','O''Brien','1999-01-01');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_TRUE(SearchIndexReady(db));
  ASSERT_TRUE(IndexedSearchSql("herbert").has_value());
  ASSERT_TRUE(db.query(*IndexedSearchSql("herbert")));
  ASSERT_TRUE(db.nextRow());
  EXPECT_EQ(db.columnInteger64(0), 1);  // Dune
  db.finishQuery();

  // Without one of its triggers the index can no longer be trusted: searches scan instead,
  // and the next opening builds it afresh.
  ASSERT_TRUE(db.execute("DROP TRIGGER books_fts_insert;"));
  EXPECT_FALSE(SearchIndexReady(db));
  ASSERT_TRUE(db.execute("INSERT INTO books(type,title,author) VALUES ('cbz','Saga','Vaughan');"));
  EXPECT_EQ(QuerySearch(db, "vaughan").size(), 1u);
  db.close();
  CatalogDatabase again(path);
  ASSERT_TRUE(again.open());
  EXPECT_TRUE(SearchIndexReady(again));
  ASSERT_TRUE(again.query(*IndexedSearchSql("vaughan")));
  EXPECT_TRUE(again.nextRow());
  again.finishQuery();
}

TEST(SearchIndex, OpeningDropsTheEntriesOfDeletedBooks) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    std::mt19937 rng(3);
    Fill(db, 40, rng);
    ASSERT_TRUE(db.execute("DELETE FROM books;"));
    db.close();
  }
  auto count = [](CatalogDatabase& db, const char* table) {
    return Number(db, std::string("SELECT COUNT(*) FROM ") + table + ";");
  };
  // The trigram index and the character table keep entries of deleted books alike.
  auto indexedRows = [&](CatalogDatabase& db) {
    const long long n = count(db, "books_fts_docsize");
    EXPECT_EQ(count(db, "books_chars"), n);
    return n;
  };
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    EXPECT_EQ(indexedRows(db), 0);
    // Many deleted books (over 1,000 and a tenth of the index) get the index rebuilt.
    std::mt19937 rng(5);
    Fill(db, 1300, rng);
    ASSERT_TRUE(db.execute("DELETE FROM books WHERE id % 13 <> 0;"));
    EXPECT_EQ(indexedRows(db), 1300);
    db.close();
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_EQ(indexedRows(db), 100);
  ExpectSameAsReference(db, "rebuilt");
}

TEST(SearchIndex, ACatalogueMissingAnIndexedColumnKeepsNoHalfIndex) {
  TempDir dir;
  const std::string path = dir.file("odd.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE books (id INTEGER PRIMARY KEY, type TEXT, title TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_FALSE(SearchIndexReady(db));
  EXPECT_FALSE(CharacterTableReady(db));
  // Writing still works: no trigger names a column the table lacks.
  EXPECT_TRUE(db.execute("INSERT INTO books(type,title) VALUES ('epub','Dune');")) << db.lastError();
}

TEST(SearchIndex, BoundedRankingKeepsTheOrderWhereBoundsTieAndOverestimate) {
  // Few distinct values, so scores tie across hundreds of books at the 200th place (for "%" all
  // but the untitled reach the highest bound, so the title index is walked), equal (and
  // missing) titles abound, and "Émile" is held by the index for "émile" (it folds the accent's case; LIKE does
  // not), so many bounds lie above the true score.
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  const char* const vocabulary[] = {"dune", "Dune", "DUNE", "\xC3\xA9mile", "\xC3\x89mile",
                                    "sand", "worm", "alpha", ""};
  std::mt19937 rng(5);
  auto pick = [&] { return std::string(vocabulary[rng() % std::size(vocabulary)]); };
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < 1500; ++i) {
    const std::string sql =
        "INSERT INTO books (type, date, title, author, description, tags, genre, rights, notes) "
        "VALUES ('epub', '2001-01-01', " + (i % 10 == 0 ? std::string("NULL") : SqlQuote(pick() + " " + pick())) +
        ", " + SqlQuote(pick() + " " +
        std::to_string(i)) + ", " + SqlQuote(pick() + " " + pick() + " " + pick()) + ", " +
        SqlQuote(pick()) + ", " + SqlQuote(pick()) + ", " + SqlQuote(pick()) + ", " +
        SqlQuote(pick()) + ");";
    ASSERT_TRUE(db.execute(sql)) << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
  // Runs the trigram index can look up, then texts only the character table can bound.
  for (const char* text : {"dune", "\xC3\xA9mile", "dune sand", "\xC3\xA9mile dune", "worm",
                           "alpha dune", "dune dune", "and", "d", "du", "e", "du a", "%", "_",
                           "\xC3\xA9", "d%e"}) {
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
      "count = id % 7, cost = id * 0.5, currency = CASE id % 3 WHEN 0 THEN '' WHEN 1 THEN 'EUR' END, "
      "modification_date = CASE id % 5 WHEN 0 THEN NULL ELSE '2024-0' || (id % 3 + 1) END;"))
      << db.lastError();
}

TEST(ListingIndex, ListsAreTheTablesInEverySortOrderAndNeverReadTheTable) {
  TempDir dir;
  CatalogDatabase db(dir.file("c.db"));
  ASSERT_TRUE(db.open());
  std::mt19937 rng(11);
  Fill(db, 400, rng);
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
    ASSERT_TRUE(db.execute("DROP INDEX idx_books_list; CREATE INDEX idx_books_list ON books(id, type);"));
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_EQ(stored(db), current);
}

}  // namespace
}  // namespace quillery
