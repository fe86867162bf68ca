// SPDX-License-Identifier: GPL-3.0-or-later
// The kept lists against the statements they stand for: loaded whole, then after random series
// of saves, deletions and inserts read back by id, every kept order (with every type filter and
// facet filter) and every value list is compared with a fresh run of its statement.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browse/first_page.h"
#include "browse/kept_lists.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

// Keys that tie in every way SQLite's NOCASE order meets: equal but for ASCII case, empty,
// letters beyond ASCII (not folded), shared prefixes, spaces.
const char* const kPieces[] = {"dune",         "Dune",         "DUNE", "",    "du",  "dunes",
                               "\xC3\xA9mile", "\xC3\x89mile", "zed",  "Zed", "a b", "A B"};
const char* const kTypes[] = {"epub", "EPUB", "pdf", "Pdf", "mobi", "azw3", "cbz", "txt"};

class Fixture {
 public:
  Fixture() : db(dir.file("vel_qy_books.db")), rng(11) { EXPECT_TRUE(db.open()); }

  std::string Pick() { return kPieces[rng() % std::size(kPieces)]; }
  // A quoted text, NULL now and then.
  std::string Text(const std::string& v) { return rng() % 9 == 0 ? "NULL" : SqlQuote(v); }
  std::string Values() {
    return SqlQuote(kTypes[rng() % std::size(kTypes)]) + ", " + Text(Pick() + " " + Pick()) + ", " +
           Text(Pick()) + ", " + Text(Pick()) + ", " + Text(Pick()) + ", " + Text(Pick()) + ", " +
           Text(Pick()) + ", " + (rng() % 7 == 0 ? std::string("NULL") : std::to_string(rng() % 6));
  }
  // Runs the text made by `make` until no book of the same title, author and type is in the
  // way (the catalogue's unique index), or fails the test.
  template <typename Make>
  void RunUnique(Make make) {
    for (int attempt = 0; attempt < 100; ++attempt)
      if (db.execute(make())) return;
    FAIL() << db.lastError();
  }
  void Insert(std::int64_t id = 0) {
    RunUnique([&] {
      return "INSERT INTO books (" + std::string(id ? "id, " : "") +
             "type, title, author, publisher, genre, date, modification_date, rating) VALUES (" +
             (id ? std::to_string(id) + ", " : std::string()) + Values() + ");";
    });
  }
  void Save(std::int64_t id) {
    // A save writes every field; now and then only one changes.
    const char* const columns[] = {"type",  "title", "author",           "publisher",
                                   "genre", "date",  "modification_date"};
    RunUnique([&] {
      if (rng() % 3 == 0)
        return "UPDATE books SET " + std::string(columns[rng() % 7]) + " = " + Text(Pick()) +
               " WHERE id = " + std::to_string(id) + ";";
      return "UPDATE books SET (type, title, author, publisher, genre, date, modification_date, "
             "rating) = (" +
             Values() + ") WHERE id = " + std::to_string(id) + ";";
    });
  }
  std::vector<std::int64_t> Ids() {
    std::vector<std::int64_t> ids;
    if (db.query("SELECT id FROM books;"))
      while (db.nextRow()) ids.push_back(db.columnInteger64(0));
    db.finishQuery();
    return ids;
  }

  TempDir dir;
  CatalogDatabase db;
  std::mt19937 rng;
};

std::vector<std::int64_t> Ids(const std::vector<ListedBook>& books) {
  std::vector<std::int64_t> out;
  for (const ListedBook& b : books) out.push_back(b.id);
  return out;
}
std::vector<std::int64_t> Ids(const std::vector<BookEntry>& books) {
  std::vector<std::int64_t> out;
  for (const BookEntry& b : books) out.push_back(b.id);
  return out;
}

// Every order with every type segment, each value list, and each order filtered by a few of
// each list's values (and by a value no book has), against the statements.
void ExpectStatementsRows(CatalogDatabase& db, const ListCache& cache, const std::string& what) {
  for (int n = 1; n <= 6; ++n) {
    for (int segment = 0; segment <= 5; ++segment) {
      ViewState a, b;
      a.orderBy = b.orderBy = SortOrderBy(n);
      a.typeSegment = b.typeSegment = segment;
      const std::vector<BookEntry> reference = QueryApplyView(db, b);
      const auto kept = cache.List(ViewFilterOf(a), n);
      ASSERT_TRUE(kept) << what;
      ASSERT_EQ(Ids(*kept), Ids(reference)) << what << ", order " << n << ", type " << segment;
      for (std::size_t i = 0; i < kept->size(); ++i) {
        ASSERT_EQ((*kept)[i].title, reference[i].title) << what;
        ASSERT_EQ((*kept)[i].author, reference[i].author) << what;
        ASSERT_EQ((*kept)[i].type, reference[i].type) << what;
      }
    }
    const auto titleType = cache.List(ViewFilter{"pdf", -1, "", 0}, 1);
    ASSERT_TRUE(titleType);
    EXPECT_EQ(Ids(*titleType), Ids(QueryShowType(db, 5))) << what;
  }
  for (int k = 0; k < 4; ++k) {
    const FacetKind kind = static_cast<FacetKind>(k);
    const std::vector<std::string> reference = QueryFacetValues(db, kind);
    const auto kept = cache.FacetValues(kind);
    ASSERT_TRUE(kept) << what;
    ASSERT_EQ(*kept, reference) << what << ", value list " << kFacetLabels[k];
    std::vector<std::string> probes(reference.begin() + 1,
                                    reference.begin() + std::min<std::size_t>(reference.size(), 4));
    probes.push_back(k == 3 ? "9" : "no such value");
    for (const std::string& value : probes) {
      for (int n : {1, 2, 5}) {
        ViewState a, b;
        a.orderBy = b.orderBy = SortOrderBy(n);
        a.facetKind = b.facetKind = k;
        a.facetValue[k] = b.facetValue[k] = value;
        a.typeSegment = b.typeSegment = value.size() % 2 ? 1 : 0;
        const auto listed = cache.List(ViewFilterOf(a), n);
        if (value.find('\0') != std::string::npos) {
          // A text with a zero byte ends the statement's literal there.
          EXPECT_FALSE(listed) << what;
          continue;
        }
        // One author's books reach the sort through whichever index on the author the plan
        // takes, so the statement leaves the order of their equal keys open: the lists give
        // them in id order.
        if (kind == FacetKind::Author) b.orderBy += ", id";
        ASSERT_TRUE(listed) << what;
        ASSERT_EQ(Ids(*listed), Ids(QueryApplyView(db, b)))
            << what << ", " << kFacetLabels[k] << " = " << value << ", order " << n;
      }
    }
  }
}

TEST(KeptLists, LoadedWholeTheyAreTheStatementsRows) {
  Fixture f;
  ASSERT_TRUE(f.db.execute("BEGIN;"));
  for (int i = 0; i < 600; ++i) f.Insert((i * 7919) % 1511 + 1);  // ids out of insert order
  // A zero byte inside two keys: NOCASE stops comparing there.
  ASSERT_TRUE(
      f.db.execute("UPDATE books SET publisher = CAST(X'61006200' AS TEXT) WHERE id = 5;"
                   "UPDATE books SET publisher = CAST(X'61007A7A00' AS TEXT) WHERE id = 3;"
                   "COMMIT;"));
  auto cache = ListCache::Load(f.db.handle());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), f.Ids().size());
  ExpectStatementsRows(f.db, *cache, "loaded");
}

// The first page read while the whole reading runs is the start of the list the kept lists
// give once in, for every order (ties, NULLs, case-equal keys), with and without the listing
// index, and with pages longer than the catalogue.
TEST(KeptLists, TheFirstPageReadBeforeThemIsTheStartOfTheirList) {
  Fixture f;
  ASSERT_TRUE(f.db.execute("BEGIN;"));
  for (int i = 0; i < 300; ++i) f.Insert((i * 7919) % 1511 + 1);
  ASSERT_TRUE(f.db.execute("COMMIT;"));
  for (bool listingIndex : {true, false}) {
    if (!listingIndex) {
      ASSERT_TRUE(f.db.execute("DROP INDEX IF EXISTS idx_books_list;"));
    }
    auto cache = ListCache::Load(f.db.handle());
    ASSERT_TRUE(cache);
    for (int n = 1; n <= 6; ++n) {
      const auto whole = cache->List(ViewFilter{}, n);
      ASSERT_TRUE(whole);
      for (std::size_t count : {std::size_t{15}, std::size_t{1000}}) {
        const auto page = ReadFirstPage(f.db.handle(), n, count);
        ASSERT_TRUE(page) << "order " << n;
        EXPECT_EQ(page->total, whole->size());
        const std::vector<ListedBook> start(
            whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(count, whole->size())));
        ASSERT_EQ(Ids(page->books), Ids(start)) << "order " << n << ", index " << listingIndex;
        for (std::size_t i = 0; i < start.size(); ++i) {
          EXPECT_EQ(page->books[i].title, start[i].title);
          EXPECT_EQ(page->books[i].author, start[i].author);
          EXPECT_EQ(page->books[i].type, start[i].type);
        }
      }
    }
  }
  EXPECT_FALSE(ReadFirstPage(f.db.handle(), 7, 15));
}

// A large listing is filled by several threads, each its own stretch of the order: the rows,
// their order and their texts are the statement's, filtered or not, into a fresh list or into
// one that held a longer or a shorter list before.
TEST(KeptLists, ListingsFilledBySeveralThreadsAreTheStatementsRows) {
  Fixture f;
  ASSERT_TRUE(f.db.execute("BEGIN;"));
  for (int i = 0; i < 600; ++i) f.Insert((i * 7919) % 1511 + 1);
  ASSERT_TRUE(f.db.execute("COMMIT;"));
  auto cache = ListCache::Load(f.db.handle());
  ASSERT_TRUE(cache);
  const std::size_t from = ListCache::ParallelListFrom();
  const int threads = KeptLists::SortThreads();
  ListCache::ParallelListFrom() = 1;
  KeptLists::SortThreads() = 3;  // stretches of unequal lengths
  ExpectStatementsRows(f.db, *cache, "filled by three threads");
  std::vector<ListedBook> reused;
  for (const char* type : {"", "pdf", "", "cbz", "txt"}) {
    const ViewFilter filter{type, -1, "", 0};
    ASSERT_TRUE(cache->ListInto(filter, 3, reused));
    ListCache::ParallelListFrom() = from;
    const auto alone = cache->List(filter, 3);
    ListCache::ParallelListFrom() = 1;
    ASSERT_TRUE(alone);
    ASSERT_EQ(Ids(reused), Ids(*alone)) << "type " << type;
    for (std::size_t i = 0; i < reused.size(); ++i) {
      ASSERT_EQ(reused[i].title, (*alone)[i].title);
      ASSERT_EQ(reused[i].author, (*alone)[i].author);
      ASSERT_EQ(reused[i].type, (*alone)[i].type);
    }
  }
  ListCache::ParallelListFrom() = from;
  KeptLists::SortThreads() = threads;
}

// A reading large enough to sort its titles on a thread of their own, beside the pooling.
TEST(KeptLists, ALargeReadingOnTwoThreadsGivesTheStatementsOrders) {
  Fixture f;
  // Keys equal but for case (titles of one number in three types), empty, NULL and shared.
  ASSERT_TRUE(f.db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 23999) "
      "INSERT INTO books (id, type, title, author, publisher, genre, date, modification_date, "
      "rating) SELECT (i * 7919) % 24001 + 1, CASE i % 3 WHEN 0 THEN 'epub' WHEN 1 THEN 'PDF' "
      "ELSE 'mobi' END, CASE i % 3 WHEN 0 THEN 'dune' WHEN 1 THEN 'Dune' ELSE 'DUNE' END || "
      "(i / 3), CASE i % 4 WHEN 0 THEN 'Ann' WHEN 1 THEN 'ann' WHEN 2 THEN '' END, "
      "CASE i % 7 WHEN 0 THEN NULL WHEN 1 THEN 'Ace' ELSE 'ace' || (i % 5) END, "
      "CASE i % 5 WHEN 0 THEN 'SF' WHEN 1 THEN 'sf' ELSE 'Bio' END, '2020-0' || (i % 9), "
      "CASE WHEN i % 11 = 0 THEN NULL ELSE '2021-' || (i % 13) END, i % 6 FROM n;"))
      << f.db.lastError();
  const int threads = KeptLists::SortThreads();
  KeptLists::SortThreads() = 2;
  const auto cache = ListCache::Load(f.db.handle());
  KeptLists::SortThreads() = threads;
  ASSERT_TRUE(cache);
  for (int n = 1; n <= 6; ++n) {
    const auto kept = cache->List({}, n);
    ASSERT_TRUE(kept);
    EXPECT_EQ(Ids(*kept), Ids(QueryCatalog(f.db, SortOrderBy(n)))) << "order " << n;
  }
  for (int k = 0; k < 4; ++k) {
    const auto kept = cache->FacetValues(static_cast<FacetKind>(k));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, QueryFacetValues(f.db, static_cast<FacetKind>(k))) << kFacetLabels[k];
  }
}

TEST(KeptLists, AfterRandomSavesDeletionsAndInsertsTheyAreTheStatementsRows) {
  Fixture f;
  ASSERT_TRUE(f.db.execute("BEGIN;"));
  for (int i = 0; i < 300; ++i) f.Insert();
  ASSERT_TRUE(f.db.execute("COMMIT;"));
  KeptLists kept(f.db, nullptr);
  ListCache* cache = kept.Current();
  ASSERT_TRUE(cache);
  for (int round = 0; round < 40; ++round) {
    // One save, one deletion or one import between listings, and now and then a batch of each.
    const int changes = round % 5 == 4 ? 40 : 1;
    for (int c = 0; c < changes; ++c) {
      const std::vector<std::int64_t> ids = f.Ids();
      const std::int64_t id = ids.empty() ? 1 : ids[f.rng() % ids.size()];
      switch (f.rng() % 4) {
        case 0:
          f.Save(id);
          break;
        case 1:
          f.Save(id);
          break;
        case 2:
          ASSERT_TRUE(f.db.execute("DELETE FROM books WHERE id = " + std::to_string(id) + ";"));
          break;
        case 3:
          f.Insert(f.rng() % 2 ? 0 : 100000 + round * 100 + c);
          break;
      }
    }
    cache = kept.Current();
    ASSERT_TRUE(cache);
    ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, "round " + std::to_string(round)));
  }
  // A transaction undone: the rows read while it was open are read again once it has ended.
  ASSERT_TRUE(f.db.execute("BEGIN;"));
  for (std::int64_t id : f.Ids()) f.Save(id);
  f.Insert();
  ASSERT_TRUE(kept.Current());
  ASSERT_TRUE(f.db.execute("ROLLBACK;"));
  cache = kept.Current();
  ASSERT_TRUE(cache);
  ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, "after a rollback"));
  // Emptied at once (no trigger on the table, so no row is told): the lists go too.
  ASSERT_TRUE(f.db.execute("DELETE FROM books;"));
  cache = kept.Current();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, "emptied"));
}

// A key stored as a number or a blob is not compared here: the listings that depend on it are
// left to the statement, the others still answered; once the key is text again, all are.
TEST(KeptLists, KeysThatAreNotTextLeaveTheirListingsToTheStatement) {
  Fixture f;
  for (int i = 0; i < 50; ++i) f.Insert();
  KeptLists kept(f.db, nullptr);
  ASSERT_TRUE(kept.Current());
  ASSERT_TRUE(
      f.db.execute("UPDATE books SET title = X'3432', rating = 2.5 WHERE id = 9;"
                   "UPDATE books SET genre = X'00FF' WHERE id = 11;"));
  ListCache* cache = kept.Current();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->List({}, 1));  // by title
  EXPECT_TRUE(cache->List({}, 2));   // by author
  EXPECT_FALSE(cache->FacetValues(FacetKind::Genre));
  EXPECT_FALSE(cache->FacetValues(FacetKind::Rating));
  EXPECT_TRUE(cache->FacetValues(FacetKind::Author));
  EXPECT_FALSE(cache->List(ViewFilter{"", static_cast<int>(FacetKind::Genre), "dune", 0}, 2));
  ASSERT_TRUE(
      f.db.execute("UPDATE books SET title = 'x', rating = 2 WHERE id = 9;"
                   "UPDATE books SET genre = 'x' WHERE id = 11;"));
  cache = kept.Current();
  ASSERT_TRUE(cache);
  ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, "text again"));
}

// Waits (bounded) for the worker's load and installs it.
bool WaitForLoad(KeptLists& kept) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (kept.TakeLoaded()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Above the size read at once, the first load runs on a worker of its own connection; a change
// by another program is read whole again there while the lists held are answered; the changes
// this connection made meanwhile are read again over what the worker loaded.
TEST(KeptLists, LargeLoadsAndOtherProgramsChangesAreReadOnAWorker) {
  Fixture f;
  for (int i = 0; i < 200; ++i) f.Insert();
  const std::size_t limit = KeptLists::LoadAtOnceLimit();
  KeptLists::LoadAtOnceLimit() = 10;
  int told = 0;
  {
    KeptLists kept(f.db, [&] { ++told; });
    EXPECT_EQ(kept.Current(), nullptr);
    EXPECT_TRUE(kept.loading());
    ASSERT_TRUE(WaitForLoad(kept));
    EXPECT_EQ(told, 1);
    ListCache* cache = kept.Current();
    ASSERT_TRUE(cache);
    ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, "loaded on the worker"));

    // Another program's row.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(f.db.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "INSERT INTO books (type, title, author) VALUES ('epub', 'Zz new', 'x');"
                           "DELETE FROM books WHERE id = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(kept.Current(), cache);  // what the window has, until the worker is done
    EXPECT_TRUE(kept.loading());
    f.Save(7);  // this connection's own change, made while the worker reads
    ASSERT_TRUE(WaitForLoad(kept));
    cache = kept.Current();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->size(), 200u);
    ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, "after another program's change"));
  }
  KeptLists::LoadAtOnceLimit() = limit;
}

// A save that writes a book's genre, author and publisher back unchanged leaves the value lists'
// versions where they were (the pickers are not filled again), even where the book is the only
// one with its value; a save that changes one moves that list's version only.
TEST(KeptLists, ASaveKeepingTheValuesKeepsTheValueListsVersions) {
  Fixture f;
  ASSERT_TRUE(f.db.execute(
      "INSERT INTO books (id, type, title, author, publisher, genre) VALUES "
      "(1, 'epub', 'One', 'Ann', 'Only Press', 'Poetry'), (2, 'pdf', 'Two', 'Bo', 'Big', 'Drama'),"
      "(3, 'pdf', 'Three', 'Bo', 'Big', 'Drama');"));
  auto cache = ListCache::Load(f.db.handle());
  ASSERT_TRUE(cache);
  auto versions = [&] {
    std::vector<std::uint64_t> v;
    for (int k = 0; k < 4; ++k) v.push_back(cache->facetVersion(static_cast<FacetKind>(k)));
    return v;
  };
  const auto before = versions();
  ASSERT_TRUE(f.db.execute("UPDATE books SET (title, author, publisher, genre) = "
                           "('One again', 'Ann', 'Only Press', 'Poetry') WHERE id = 1;"));
  ASSERT_TRUE(cache->Update(f.db.handle(), {1}));
  EXPECT_EQ(versions(), before);
  ASSERT_TRUE(f.db.execute("UPDATE books SET publisher = 'Other Press' WHERE id = 1;"));
  ASSERT_TRUE(cache->Update(f.db.handle(), {1}));
  const auto after = versions();
  EXPECT_NE(after[static_cast<int>(FacetKind::Publisher)],
            before[static_cast<int>(FacetKind::Publisher)]);
  EXPECT_EQ(after[static_cast<int>(FacetKind::Author)], before[static_cast<int>(FacetKind::Author)]);
  EXPECT_EQ(after[static_cast<int>(FacetKind::Genre)], before[static_cast<int>(FacetKind::Genre)]);
  ExpectStatementsRows(f.db, *cache, "after the saves");
}

std::int64_t DataVersion(CatalogDatabase& db) {
  std::int64_t v = -1;
  if (db.query("PRAGMA data_version;") && db.nextRow()) v = db.columnInteger64(0);
  db.finishQuery();
  return v;
}

// The search data's upkeep commits on a connection of its own, which moves data_version but not
// `books`: the lists are not read again for it. Another program's insert, update or delete is
// read again and shown, and so is one made after it dropped the file's counting triggers.
TEST(KeptLists, OnlyChangesToTheBooksReadThemAgain) {
  Fixture f;
  for (int i = 0; i < 200; ++i) f.Insert();
  ASSERT_TRUE(WaitForDerivedData(f.db));
  const std::size_t limit = KeptLists::LoadAtOnceLimit();
  KeptLists::LoadAtOnceLimit() = 10;
  {
    KeptLists kept(f.db, nullptr);
    EXPECT_EQ(kept.Current(), nullptr);
    ASSERT_TRUE(WaitForLoad(kept));
    ListCache* cache = kept.Current();
    ASSERT_TRUE(cache);

    // The upkeep makes the search data afresh and commits it.
    const std::int64_t before = DataVersion(f.db);
    f.db.markDerivedDataBroken();
    ASSERT_TRUE(WaitForDerivedData(f.db));
    ASSERT_NE(DataVersion(f.db), before);
    EXPECT_EQ(kept.Current(), cache);
    EXPECT_FALSE(kept.loading());

    struct Case {
      const char* what;
      const char* sql;
      std::int64_t id;
      const char* title;  // nullptr: the book is gone
      bool ours = false;  // run by another catalogue object of ours, as the command line would
    };
    const Case cases[] = {
        {"update by another run of ours", "UPDATE books SET title = 'qz ours' WHERE id = 4;", 4,
         "qz ours", true},
        {"insert",
         "INSERT INTO books (id, type, title, author) VALUES (5000, 'epub', 'qz new', 'a');", 5000,
         "qz new"},
        {"update", "UPDATE books SET title = 'qz renamed' WHERE id = 5000;", 5000, "qz renamed"},
        {"delete", "DELETE FROM books WHERE id = 5000;", 5000, nullptr},
        {"insert without the counting triggers",
         "DROP TRIGGER books_count_update; DROP TRIGGER books_dirty_insert;"
         "INSERT INTO books (id, type, title, author) VALUES (5001, 'pdf', 'qz uncounted', 'b');",
         5001, "qz uncounted"},
    };
    for (const Case& c : cases) {
      if (c.ours) {
        CatalogDatabase again(f.db.path());
        again.setBackgroundUpkeep(false);
        ASSERT_TRUE(again.open());
        ASSERT_TRUE(again.execute(c.sql)) << again.lastError();
      } else {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(f.db.path().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
        sqlite3_close(other);
      }
      kept.Current();
      EXPECT_TRUE(kept.loading()) << c.what;
      ASSERT_TRUE(WaitForLoad(kept)) << c.what;
      cache = kept.Current();
      ASSERT_TRUE(cache) << c.what;
      const auto listed = cache->List({}, 1);
      ASSERT_TRUE(listed);
      const auto at = std::find_if(listed->begin(), listed->end(),
                                   [&](const ListedBook& b) { return b.id == c.id; });
      if (c.title) {
        ASSERT_NE(at, listed->end()) << c.what;
        EXPECT_EQ(at->title, c.title) << c.what;
      } else {
        EXPECT_EQ(at, listed->end()) << c.what;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectStatementsRows(f.db, *cache, c.what));
    }
  }
  KeptLists::LoadAtOnceLimit() = limit;
}

}  // namespace
}  // namespace quillery
