// SPDX-License-Identifier: GPL-3.0-or-later
// The search's derived data is a cache: opening never builds it, another program's changes are
// applied by what changed (at the next opening and while the app is open), no statement's plan
// depends on the statistics, and damage confined to it never holds up an edit, a list or an
// export. Until it is ready the search gives the plain query's rows in the plain query's order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "browse/search/search.h"
#include "browse/sorted_lists.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "edit/save_edits.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

long long Number(CatalogDatabase& db, const std::string& sql) {
  long long n = -1;
  if (db.query(sql) && db.nextRow()) n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

// Another program: plain SQLite on the file, without our functions or TEMP triggers.
struct OtherProgram {
  sqlite3* raw = nullptr;
  explicit OtherProgram(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
  }
  ~OtherProgram() { sqlite3_close(raw); }
  void run(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
};

// Statements run and done with on another program's connection.
void RunAsAnotherProgram(const std::string& path, const std::string& sql) {
  OtherProgram other(path);
  other.run(sql);
}

// Books of varied texts, many words shared, one rare word each in a few.
void Fill(CatalogDatabase& db, int rows) {
  const char* words[] = {"dune", "sand", "harry", "war", "peace", "o'brien", "night", "zola"};
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < rows; ++i) {
    const std::string title =
        std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " #" + std::to_string(i);
    ASSERT_TRUE(db.execute(
        "INSERT INTO books(type, title, author, description, tags, genre, notes, imageData) VALUES "
        "('epub', " +
        SqlQuote(title) + ", " + SqlQuote(std::string("writer ") + words[(i * 3) % 8]) + ", " +
        SqlQuote(std::string("a tale of ") + words[(i * 5) % 8]) + ", 'tag" +
        std::to_string(i % 5) + "', 'genre', " + (i % 4 ? "NULL" : "'notes'") + ", 'QUJD');"))
        << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
}

std::vector<std::int64_t> Ids(const std::vector<BookEntry>& books) {
  std::vector<std::int64_t> ids;
  for (const BookEntry& b : books) ids.push_back(b.id);
  return ids;
}

// The search gives the plain query's rows in its order, whichever path answers.
void ExpectExactSearches(CatalogDatabase& db, const std::vector<std::string>& texts,
                         const std::string& context) {
  for (const std::string& text : texts) {
    const auto reference = QuerySearchReference(db, text);
    EXPECT_EQ(Ids(QuerySearch(db, text)), Ids(reference)) << context << ": «" << text << "»";
  }
}

// Whether the index's narrowing (not the table) finds the book.
bool IndexFinds(CatalogDatabase& db, const std::string& text, std::int64_t id) {
  const auto sql = IndexedSearchSql(text);
  if (!sql || !db.query(*sql)) return false;
  bool found = false;
  while (db.nextRow()) found = found || db.columnInteger64(0) == id;
  db.finishQuery();
  return found;
}

long long IndexedBooks(CatalogDatabase& db) {
  long long n = 0;
  for (int k = 0; k < kTrigramPartitions; ++k)
    n += Number(db, "SELECT COUNT(*) FROM " + TrigramTable(k) + "_docsize;");
  return n;
}

// A catalogue of 400 books with its derived data complete, closed.
void MakeCatalogue(const std::string& path) {
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  Fill(db, 400);
  ASSERT_TRUE(db.execute("UPDATE books SET title = 'qzvoriginal title' WHERE id = 7;"));
  ASSERT_TRUE(WaitForDerivedData(db));
  db.close();
}

const std::vector<std::string> kTexts = {"qzvoriginal", "qzvforeign", "qzvrenamed", "dune",
                                         "harry war",   "o'brien",    "a",          "zz",
                                         "o'",          "yu"};

TEST(DerivedData, OpeningNeverBuildsAndSearchesAreExactUntilTheUpkeepHasTheChanges) {
  struct Case {
    const char* name;
    const char* sql;     // what another program ran while the app was closed
    std::int64_t found;  // the book the index must find for «qzvforeign» afterwards (0: none)
    bool seventhChanged;
  };
  const Case cases[] = {
      {"an insert",
       "INSERT INTO books(id, type, title, author) VALUES (1000, 'epub', 'qzvforeign book', 'x');",
       1000, false},
      {"a deletion", "DELETE FROM books WHERE id IN (7, 8);", 0, true},
      {"an update", "UPDATE books SET title = 'qzvforeign renamed' WHERE id = 7;", 7, true},
      {"a replace of a row",
       "INSERT OR REPLACE INTO books(id, type, title, author) VALUES "
       "(7, 'epub', 'qzvforeign replaced', 'y');",
       7, true},
      {"no search data at all",
       "DROP TRIGGER books_dirty_insert; DROP TRIGGER books_dirty_update; "
       "DROP TRIGGER books_dirty_delete; DROP TRIGGER books_count_update; "
       "DROP TABLE books_chars; DROP TABLE books_dirty; DROP TABLE books_derived_parts; "
       "DROP TABLE books_derived_state; DROP TABLE books_change_count; "
       "INSERT INTO books(id, type, title, author) VALUES (1001, 'epub', 'qzvforeign new', 'z');",
       1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    MakeCatalogue(path);
    {
      OtherProgram other(path);
      std::string sql = c.sql;
      if (std::string(c.name) == "no search data at all") {
        for (int k = 0; k < kTrigramPartitions; ++k)
          sql = "DROP TABLE " + TrigramTable(k) + "; DROP TABLE " + PairTable(k) + ";" + sql;
      }
      other.run(sql);
    }
    {
      // Without the upkeep, nothing is built or applied: the search reads the table, exactly.
      CatalogDatabase db(path);
      db.setBackgroundUpkeep(false);
      ASSERT_TRUE(db.open());
      EXPECT_FALSE(DerivedDataReady(db));
      if (std::string(c.name) == "no search data at all") {
        EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'books_fts_%';"),
                  0);
      }
      ExpectExactSearches(db, kTexts, "before the upkeep");
      if (c.found) {
        EXPECT_EQ(QuerySearch(db, "qzvforeign").size(), 1u);
      }
      db.close();
    }
    CatalogDatabase db(path);
    std::atomic<int> readyCalls{0};
    db.setDerivedDataListener([&](bool ready) { readyCalls += ready; });
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(WaitForDerivedData(db));
    EXPECT_GE(readyCalls.load(), 1);
    EXPECT_EQ(IndexedBooks(db), Number(db, "SELECT COUNT(*) FROM books;"));
    EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_chars;"),
              Number(db, "SELECT COUNT(*) FROM books;"));
    EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_dirty;"), 0);
    if (c.found) {
      EXPECT_TRUE(IndexFinds(db, "qzvforeign", c.found));
    }
    // The old title left the index with the change.
    EXPECT_EQ(IndexFinds(db, "qzvoriginal", 7), !c.seventhChanged);
    ExpectExactSearches(db, kTexts, "after the upkeep");
  }
}

// The build runs in transactions that grow while nothing of ours waits; the app's own writes in
// the middle of it all go through, and the build ends with them in.
TEST(DerivedData, TheAppsWritesDuringABuildGoThroughAndEndUpInTheSearchData) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    CatalogDatabase db(path);
    db.setBackgroundUpkeep(false);
    ASSERT_TRUE(db.open());
    Fill(db, 2000);
    db.close();
  }
  {
    // Everything to be made afresh at the next opening.
    OtherProgram other(path);
    other.run("UPDATE books_derived_state SET chars_reset = 1;");
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  for (int i = 0; i < 40; ++i) {
    const std::int64_t id = 1 + i * 37;
    ASSERT_TRUE(db.execute("UPDATE books SET title = 'qzvduring " + std::to_string(id) +
                           "' WHERE id = " + std::to_string(id) + ";"))
        << db.lastError();
  }
  ASSERT_TRUE(WaitForDerivedData(db));
  EXPECT_EQ(IndexedBooks(db), 2000);
  for (int i = 0; i < 40; i += 13) EXPECT_TRUE(IndexFinds(db, "qzvduring", 1 + i * 37)) << i;
  ExpectExactSearches(db, {"qzvduring", "zz", "o'", "dune", "harry war"}, "after the build");
}

TEST(DerivedData, AnotherProgramsChangesWhileOpenArePickedUpBeforeTheNextSearch) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  MakeCatalogue(path);
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(WaitForDerivedData(db));
  EXPECT_FALSE(NoticeOutsideChanges(db));
  // Our own change is not another program's, and enters the index at once.
  ASSERT_TRUE(db.execute("UPDATE books SET title = 'qzvours now' WHERE id = 9;"));
  EXPECT_FALSE(NoticeOutsideChanges(db));
  EXPECT_TRUE(DerivedDataReady(db));
  EXPECT_TRUE(IndexFinds(db, "qzvours", 9));

  OtherProgram other(path);
  other.run(
      "INSERT INTO books(id, type, title, author) VALUES (2000, 'epub', 'qzvforeign new', 'x');"
      "UPDATE books SET title = 'qzvrenamed' WHERE id = 7; DELETE FROM books WHERE id = 10;");
  // Nothing to see until asked; asked, the few changes are in before the search.
  EXPECT_TRUE(NoticeOutsideChanges(db));
  EXPECT_FALSE(NoticeOutsideChanges(db));
  EXPECT_TRUE(DerivedDataReady(db));
  EXPECT_TRUE(IndexFinds(db, "qzvforeign", 2000));
  EXPECT_TRUE(IndexFinds(db, "qzvrenamed", 7));
  EXPECT_FALSE(IndexFinds(db, "qzvoriginal", 7));
  ExpectExactSearches(db, kTexts, "after the outside changes");

  // Many changes are left to the upkeep thread; the search stays exact meanwhile.
  std::string many = "BEGIN;";
  for (int i = 0; i < 600; ++i)
    many += "INSERT INTO books(type, title, author) VALUES ('pdf', 'qzvbulk " + std::to_string(i) +
            "', 'bulk " + std::to_string(i) + "');";
  other.run(many + "COMMIT;");
  EXPECT_TRUE(NoticeOutsideChanges(db));
  ExpectExactSearches(db, {"qzvbulk", "bulk 59"}, "while the upkeep applies them");
  ASSERT_TRUE(WaitForDerivedData(db));
  EXPECT_EQ(IndexedBooks(db), Number(db, "SELECT COUNT(*) FROM books;"));
  ExpectExactSearches(db, {"qzvbulk", "bulk 59"}, "once applied");
}

// Whether any file of the catalogue holds the bytes.
bool AnyFileHolds(const std::string& path, const std::string& bytes) {
  for (const char* suffix : {"", "-wal"}) {
    const std::string content = test::ReadFile(path + suffix);
    if (content.find(bytes) != std::string::npos) return true;
  }
  return false;
}

TEST(DerivedData, ADeletionWhileTheUpkeepIsBehindLeavesNoTextBehind) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  MakeCatalogue(path);
  // Another program's change waits: our deletion cannot be applied at once.
  RunAsAnotherProgram(
      path, "UPDATE books SET title = 'qzvsecretmark', notes = 'qzvsecretnotes' WHERE id = 12;");
  {
    CatalogDatabase db(path);
    db.setBackgroundUpkeep(false);
    ASSERT_TRUE(db.open());
    ASSERT_FALSE(DerivedDataReady(db));
    ASSERT_TRUE(DeleteBookEntry(db, 12));
    db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
    EXPECT_FALSE(AnyFileHolds(path, "qzvsecretmark"));
    EXPECT_FALSE(AnyFileHolds(path, "qzvsecretnotes"));
    db.close();
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(WaitForDerivedData(db));
  EXPECT_FALSE(IndexFinds(db, "qzvsecretmark", 12));
  EXPECT_FALSE(IndexFinds(db, "qzvoriginal", 12));
  EXPECT_EQ(IndexedBooks(db), 399);
  ExpectExactSearches(db, kTexts, "after the deletion");
}

// --- taking over the derived data of an earlier form --------------------------------------

// Every entry of every derived table, as another program reads it: each partition's
// (term, book, column, offset) of its trigrams and of its pairs, and the character table's rows.
// Rows under ids below kMarkerBase (planted by the tests) are left out.
constexpr std::int64_t kMarkerBase = -32000;  // a multiple of 32: marker k lands in partition k

std::vector<std::string> DerivedEntries(const std::string& path) {
  std::vector<std::string> entries;
  OtherProgram other(path);
  auto read = [&](const std::string& prefix, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(other.raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(other.raw);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row = prefix;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row += "|" + std::string(t ? t : "NULL");
      }
      entries.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
  };
  for (int k = 0; k < kTrigramPartitions; ++k) {
    for (const std::string& table : {TrigramTable(k), PairTable(k)}) {
      other.run("CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, " + table + ", 'instance');");
      read(table, "SELECT term, doc, col, offset FROM temp.v WHERE doc >= " +
                      std::to_string(kMarkerBase + kTrigramPartitions) + ";");
      other.run("DROP TABLE temp.v;");
    }
  }
  read("chars", "SELECT * FROM books_chars;");
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The entries a build from nothing gives for the catalogue's books as they are now.
std::vector<std::string> FreshEntries(const std::string& path) {
  const std::string copy = path + ".fresh.db";
  std::filesystem::remove(copy);
  RunAsAnotherProgram(path, "VACUUM INTO " + SqlQuote(copy) + ";");
  RunAsAnotherProgram(copy, "UPDATE books_derived_state SET chars_reset = 1;");
  {
    CatalogDatabase db(copy);
    EXPECT_TRUE(db.open());
    EXPECT_TRUE(WaitForDerivedData(db));
    db.close();
  }
  std::vector<std::string> entries = DerivedEntries(copy);
  std::filesystem::remove(copy);
  return entries;
}

// The partitions whose trigram table still holds its planted marker (a partition made afresh
// loses it).
std::vector<int> PartitionsWithMarker(const std::string& path) {
  std::vector<int> kept;
  OtherProgram other(path);
  for (int k = 0; k < kTrigramPartitions; ++k) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT rowid FROM " + TrigramTable(k) + " WHERE " + TrigramTable(k) +
                            " MATCH 'qzvmarker';";
    EXPECT_EQ(sqlite3_prepare_v2(other.raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_int64(stmt, 0) == kMarkerBase + k)
      kept.push_back(k);
    sqlite3_finalize(stmt);
  }
  return kept;
}

std::vector<int> AllPartitionsBut(std::vector<int> left) {
  std::vector<int> ks;
  for (int k = 0; k < kTrigramPartitions; ++k)
    if (std::find(left.begin(), left.end(), k) == left.end()) ks.push_back(k);
  return ks;
}

// The two earlier forms: the one before the pair tables (its record tables as today's), and the
// one before that, which only counted the inserts and updates of `books`.
enum class Earlier { kBeforePairs, kChangeCount };

// A complete catalogue of MakeCatalogue() turned into an earlier form, with a marker planted in
// each trigram partition; `extra` is run after (by another program).
void MakeEarlierCatalogue(const std::string& path, Earlier form, const std::string& extra = "") {
  MakeCatalogue(path);
  std::string sql = "BEGIN;";
  for (int k = 0; k < kTrigramPartitions; ++k) {
    sql += "DROP TABLE " + PairTable(k) + "; INSERT INTO " + TrigramTable(k) +
           "(rowid, title) VALUES (" + std::to_string(kMarkerBase + k) + ", 'qzvmarker');";
  }
  if (form == Earlier::kBeforePairs) {
    sql += "UPDATE books_derived_state SET form = 3;";
  } else {
    sql +=
        "DROP TRIGGER books_dirty_insert; DROP TRIGGER books_dirty_update; "
        "DROP TRIGGER books_dirty_delete; DROP TRIGGER books_count_update; "
        "DROP TABLE books_dirty; DROP TABLE books_derived_parts; DROP TABLE books_derived_state; "
        "DROP TABLE books_change_count;"
        "CREATE TABLE books_changes(counted INTEGER, derived INTEGER);"
        "INSERT INTO books_changes VALUES (401, 401);"
        "CREATE TRIGGER books_changes_insert AFTER INSERT ON books BEGIN "
        "UPDATE books_changes SET counted = counted + 1; END;"
        "CREATE TRIGGER books_changes_update AFTER UPDATE OF id, " +
        SearchIndexColumnList() +
        " ON books BEGIN UPDATE books_changes SET counted = counted + 1; END;";
  }
  RunAsAnotherProgram(path, sql + extra + "COMMIT;");
}

TEST(DerivedData, AnEarlierFormKeepsItsTrigramsAndCharactersAndGetsOnlyItsPairsBuilt) {
  struct Case {
    const char* name;
    Earlier form;
    const char* sql;  // another program's changes before the first opening (noted, waiting)
  };
  const Case cases[] = {
      {"before the pairs", Earlier::kBeforePairs, ""},
      {"the change count", Earlier::kChangeCount, ""},
      {"before the pairs, with changes waiting", Earlier::kBeforePairs,
       "UPDATE books SET title = 'qzvforeign renamed' WHERE id = 7;"
       "INSERT INTO books(id, type, title) VALUES (1000, 'epub', 'qzvforeign new');"
       "DELETE FROM books WHERE id = 8;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Earlier form = c.form;
    TempDir dir;
    const std::string path = dir.file("c.db");
    MakeEarlierCatalogue(path, form, c.sql);
    const bool waiting = *c.sql != '\0';
    const std::vector<std::string> charsBefore = [&] {
      std::vector<std::string> chars;
      for (const std::string& e : DerivedEntries(path))
        if (e.rfind("chars|", 0) == 0 && !waiting) chars.push_back(e);
      return chars;
    }();
    {
      // The opening only makes the empty pair tables; the search reads the table meanwhile.
      CatalogDatabase db(path);
      db.setBackgroundUpkeep(false);
      ASSERT_TRUE(db.open());
      EXPECT_FALSE(DerivedDataReady(db));
      EXPECT_EQ(Number(db, "SELECT form FROM books_derived_state;"), 4);
      // The changes that waited are kept, to be applied.
      EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_dirty;") > 0, waiting);
      EXPECT_EQ(Number(db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'books_pairs_%' "
                       "AND type = 'table' AND sql LIKE 'CREATE VIRTUAL%';"),
                kTrigramPartitions);
      for (const std::string& e : DerivedEntries(path))
        EXPECT_NE(e.rfind("books_pairs_", 0), 0u) << e;
      ExpectExactSearches(db, kTexts, "before the pairs are built");
      db.close();
    }
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    // Exact at every moment of the build, whatever it has reached.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!DerivedDataReady(db) && std::chrono::steady_clock::now() < until)
      ExpectExactSearches(db, {"zz", "dune", "o'"}, "during");
    ASSERT_TRUE(WaitForDerivedData(db));
    EXPECT_TRUE(RankWithinBounds(db, "zz").has_value());
    ExpectExactSearches(db, kTexts, "after");
    db.close();
    // No trigram partition was made afresh, the character table is as it was, and the pair
    // tables are what a build from nothing gives.
    EXPECT_EQ(PartitionsWithMarker(path), AllPartitionsBut({}));
    const std::vector<std::string> entries = DerivedEntries(path);
    for (const std::string& kept : charsBefore)
      EXPECT_TRUE(std::binary_search(entries.begin(), entries.end(), kept)) << kept;
    EXPECT_EQ(entries, FreshEntries(path));
  }
}

// Changes while the pair tables are built: partition 5's pair table has reached book 197 (its
// books 5 to 197, not 229 to 389), every other partition's none. Each change, by our connection
// or another program, before or after where its partition's build is, ends up in every derived
// table once; a deleted book in none.
TEST(DerivedData, ChangesDuringThePairBuildEndUpInEveryDerivedTableOnce) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  MakeEarlierCatalogue(path, Earlier::kBeforePairs);
  {
    CatalogDatabase db(path);
    db.setBackgroundUpkeep(false);
    ASSERT_TRUE(db.open());
    // What the build would have written so far into partition 5.
    std::string pairs;
    for (std::size_t i = 0; i < kIndexedColumnCount; ++i)
      pairs += ", char_pairs(" + std::string(IndexedColumn(i).indexColumn) + ")";
    ASSERT_TRUE(db.execute("INSERT INTO " + PairTable(5) + "(rowid, " + SearchIndexColumnList() +
                           ") SELECT id" + pairs +
                           " FROM books WHERE (id & 31) = 5 AND id <= 197 ORDER BY id;"
                           "UPDATE books_derived_parts SET upto = 197 WHERE part = 5;"))
        << db.lastError();
    // Ours: updates on both sides of it, inserts on both sides (-27 is in partition 5), and a
    // deletion through the app (in partition 6, which it makes afresh).
    ASSERT_TRUE(db.execute("UPDATE books SET title = 'qzvours low' WHERE id = 37;"));
    ASSERT_TRUE(
        db.execute("UPDATE books SET title = 'qzvours high', notes = 'zz' WHERE id = 293;"));
    ASSERT_TRUE(
        db.execute("INSERT INTO books(id, type, title) VALUES (-27, 'epub', 'qzvours -27');"));
    ASSERT_TRUE(
        db.execute("INSERT INTO books(id, type, title) VALUES (421, 'epub', 'qzvours 421');"));
    ASSERT_TRUE(db.execute("UPDATE books SET title = 'qzvsecretmark' WHERE id = 70;"));
    ASSERT_TRUE(DeleteBookEntry(db, 70));
    // Another program's, the same kinds, and deletions on both sides.
    OtherProgram other(path);
    other.run(
        "UPDATE books SET title = 'qzvforeign low' WHERE id = 165;"
        "UPDATE books SET title = 'qzvforeign high', description = 'yu' WHERE id = 325;"
        "INSERT INTO books(id, type, title) VALUES (-59, 'epub', 'qzvforeign -59');"
        "INSERT INTO books(id, type, title) VALUES (453, 'epub', 'qzvforeign 453');"
        "DELETE FROM books WHERE id IN (101, 357);"
        "UPDATE books SET id = 1000 WHERE id = 133;");
    ExpectExactSearches(db, kTexts, "with the changes waiting");
    ExpectExactSearches(db, {"qzvours", "qzvforeign"}, "with the changes waiting");
    db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
    EXPECT_FALSE(AnyFileHolds(path, "qzvsecretmark"));
    db.close();
  }
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(WaitForDerivedData(db));
    EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books_dirty;"), 0);
    ExpectExactSearches(db, kTexts, "after");
    ExpectExactSearches(db, {"qzvours", "qzvforeign", "qzvours low", "qzvforeign high"}, "after");
    db.close();
  }
  // Only the partition of the book the app deleted was made afresh.
  EXPECT_EQ(PartitionsWithMarker(path), AllPartitionsBut({6}));
  EXPECT_EQ(DerivedEntries(path), FreshEntries(path));
}

TEST(DerivedData, AnEarlierFormThatWasNotCompleteIsMadeAfresh) {
  struct Case {
    const char* name;
    Earlier form;
    const char* sql;  // run by another program on the earlier form
  };
  const Case cases[] = {
      {"a partition being built", Earlier::kBeforePairs,
       "UPDATE books_derived_parts SET state = 1 WHERE part = 4;"},
      {"the character table to be made afresh", Earlier::kBeforePairs,
       "UPDATE books_derived_state SET chars_reset = 1;"},
      {"a noting trigger missing", Earlier::kBeforePairs,
       "DROP TRIGGER books_dirty_update; UPDATE books SET title = 'qzvforeign' WHERE id = 3;"},
      {"a partition missing from the states", Earlier::kBeforePairs,
       "DELETE FROM books_derived_parts WHERE part = 9;"},
      {"an uncounted change", Earlier::kChangeCount,
       "UPDATE books_changes SET derived = derived - 1;"},
      {"a damaged trigram partition", Earlier::kChangeCount,
       "UPDATE books_fts_11_config SET v = 99 WHERE k = 'version';"},
      {"a trigram partition missing", Earlier::kBeforePairs, "DROP TABLE books_fts_20;"},
      {"the change count missing", Earlier::kBeforePairs, "DROP TABLE books_change_count;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    MakeEarlierCatalogue(path, c.form, c.sql);
    {
      CatalogDatabase db(path);
      ASSERT_TRUE(db.open());
      ExpectExactSearches(db, {"qzvforeign", "dune", "zz"}, "while made afresh");
      ASSERT_TRUE(WaitForDerivedData(db));
      EXPECT_FALSE(db.damaged());
      ExpectExactSearches(db, kTexts, "made afresh");
      db.close();
    }
    EXPECT_EQ(PartitionsWithMarker(path), std::vector<int>{});
    EXPECT_EQ(DerivedEntries(path), FreshEntries(path));
  }
}

// --- plans ----------------------------------------------------------------------------------

std::vector<std::string> PlanLines(sqlite3* raw, const std::string& sql) {
  std::vector<std::string> lines;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr),
            SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(raw);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  return lines;
}

TEST(DerivedData, EveryStatementKeepsItsPlanUnderStaleMissingOrHostileStatistics) {
  struct Stats {
    const char* name;
    const char* sql;  // run by another program before the opening
  };
  const Stats cases[] = {
      // Taken at a catalogue of three books, that then grew a hundredfold.
      {"stale",
       "DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 SELECT 'books', name, '3 1' FROM "
       "sqlite_master WHERE type = 'index' AND tbl_name = 'books';"
       "INSERT INTO sqlite_stat1 VALUES ('books', NULL, '3');"},
      {"missing", "DELETE FROM sqlite_stat1;"},
      // Claiming a huge table whose every index narrows to one row, and tiny record tables.
      {"hostile",
       "DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 SELECT 'books', name, "
       "'100000000 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1' FROM sqlite_master WHERE "
       "type = 'index' AND tbl_name = 'books';"
       "INSERT INTO sqlite_stat1 VALUES ('books', NULL, '1');"
       "INSERT INTO sqlite_stat1 VALUES ('books_chars', NULL, '1');"
       "INSERT INTO sqlite_stat1 VALUES ('books_dirty', 'books_dirty_id', '100000000 100000000');"},
  };
  // What a full reading of a table may be: the waiting changes in their order, the character
  // table and the listing index once each in id order when comparing ids, and the one-row state
  // tables.
  const std::vector<std::string> allowedScans = {"SCAN books_dirty",
                                                 "SCAN c",
                                                 "SCAN x USING COVERING INDEX idx_books_list",
                                                 "SCAN books_derived_parts",
                                                 "SCAN books_derived_state",
                                                 "SCAN CONSTANT ROW"};
  for (const Stats& s : cases) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    {
      CatalogDatabase db(path);
      ASSERT_TRUE(db.open());
      Fill(db, 300);
      ASSERT_TRUE(WaitForDerivedData(db));
      ASSERT_TRUE(db.execute("ANALYZE;"));
      db.close();
    }
    {
      OtherProgram other(path);
      other.run("ANALYZE sqlite_schema;");  // the table exists for every case
      other.run(s.sql);
      // Changes waiting, so the upkeep's statements run under these statistics too.
      other.run(
          "UPDATE books SET title = 'qzvrenamed ' || id WHERE id % 10 = 0; "
          "DELETE FROM books WHERE id % 10 = 1; INSERT INTO books(type, title) VALUES "
          "('epub', 'qzvforeign one');");
    }
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    for (const std::string& sql : DerivedDataStatements()) {
      for (const std::string& line : PlanLines(db.handle(), sql)) {
        EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << line;
        if (line.rfind("SCAN ", 0) != 0) continue;
        EXPECT_NE(std::find(allowedScans.begin(), allowedScans.end(), line), allowedScans.end())
            << sql << "\n"
            << line;
      }
    }
    ASSERT_TRUE(WaitForDerivedData(db));
    EXPECT_EQ(IndexedBooks(db), Number(db, "SELECT COUNT(*) FROM books;"));
    ExpectExactSearches(db, {"qzvrenamed", "qzvforeign", "dune"}, s.name);
  }
}

// --- damage confined to the derived data -----------------------------------------------------

TEST(DerivedData, DamagedSearchDataNeverHoldsUpAnEditAListOrAnExportAndIsMadeAfresh) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      // The module cannot even be started on the partition ("vtable constructor failed").
      {"settings", "UPDATE books_fts_11_config SET v = 99 WHERE k = 'version';"},
      {"a partition gone", "DROP TABLE books_fts_11;"},
      {"the character table gone", "DROP TABLE books_chars;"},
      {"a pair table's settings", "UPDATE books_pairs_11_config SET v = 99 WHERE k = 'version';"},
      {"a pair table gone", "DROP TABLE books_pairs_11;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    MakeCatalogue(path);
    RunAsAnotherProgram(path, c.sql);
    {
      // The upkeep held off, so the damage is met by the edits themselves.
      CatalogDatabase db(path);
      db.setBackgroundUpkeep(false);
      ASSERT_TRUE(db.open());
      EXPECT_TRUE(db.execute("UPDATE books SET title = 'qzvedited' WHERE id = 11;"))
          << db.lastError();
      EXPECT_TRUE(
          db.execute("INSERT INTO books(id, type, title) VALUES (1003, 'epub', 'qzvadded');"))
          << db.lastError();
      EXPECT_TRUE(DeleteBookEntry(db, 43));  // in the same partition
      EXPECT_EQ(ListCatalog(db, SortOrderBy(1)).size(), 400u);
      std::size_t exported = 0;
      ASSERT_TRUE(db.query(kExportQuery));
      while (db.nextRow()) {
        ReadExportRow(db);
        ++exported;
      }
      db.finishQuery();
      EXPECT_EQ(exported, 400u);
      ExpectExactSearches(db, {"qzvedited", "qzvadded", "dune"}, "damaged");
      EXPECT_FALSE(db.damaged()) << db.damageMessage();
      db.close();
    }
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(WaitForDerivedData(db));
    EXPECT_FALSE(db.damaged());
    EXPECT_TRUE(IndexFinds(db, "qzvedited", 11));
    EXPECT_TRUE(IndexFinds(db, "qzvadded", 1003));
    EXPECT_EQ(IndexedBooks(db), 400);
    EXPECT_EQ(Number(db, "SELECT v FROM books_fts_11_config WHERE k = 'version';"), 4);
    EXPECT_EQ(Number(db, "SELECT v FROM books_pairs_11_config WHERE k = 'version';"), 4);
    EXPECT_TRUE(RankWithinBounds(db, "zz").has_value());
    ExpectExactSearches(db, kTexts, "made afresh");
    // Emptying goes through too.
    ASSERT_TRUE(ClearCatalogRows(db));
    EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books;"), 0);
    EXPECT_EQ(IndexedBooks(db), 0);
  }
}

TEST(DerivedData, EmptyingWithDamagedSearchDataEmptiesTheCatalogue) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  MakeCatalogue(path);
  RunAsAnotherProgram(path, "UPDATE books_fts_3_config SET v = 99 WHERE k = 'version';");
  CatalogDatabase db(path);
  db.setBackgroundUpkeep(false);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(ClearCatalogRows(db));
  EXPECT_EQ(Number(db, "SELECT COUNT(*) FROM books;"), 0);
  EXPECT_FALSE(db.damaged());
  db.close();
  CatalogDatabase again(path);
  ASSERT_TRUE(again.open());
  ASSERT_TRUE(WaitForDerivedData(again));
  EXPECT_EQ(IndexedBooks(again), 0);
}

}  // namespace
}  // namespace quillery
