// SPDX-License-Identifier: GPL-3.0-or-later
// The import driver on real files in temporary catalogues: ImportFile, the worker's batch and
// transactions, and quillery-cli's import and show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/catalog_database.h"
#include "import/epub_reader.h"
#include "import/folder_walk.h"
#include "import/import_file.h"
#include "import/import_worker.h"
#include "import_fixture.h"
#include "tests/support/test_support.h"
#include "text/date.h"

// Drives the import code two ways: in process, where a worker fills a fresh catalogue and a
// reporter records what it is told, and as a child process, whose exit status and captured streams
// are compared. Most book files hold just "x", so their title and type come from the path; tests
// that need real books begin with QUILLERY_NEEDS_CORPUS. After a run the tests read the rows back
// through the same database class and compare the reporter's calls in order. The recorded calls
// are read without a lock, so a worker thread must have ended before a test looks at them.
extern char** environ;

namespace quillery {
namespace {

using test::Catalogue;
using test::ReadFile;
using test::Strings;
using test::TempDir;
using test::WriteFile;

class Recorder : public ImportReporter {
 public:
  void Progress(std::int64_t done, std::int64_t total) override {
    std::lock_guard<std::mutex> lock(m_);
    progress.emplace_back(done, total);
    events.push_back("progress");
  }
  void Finished() override {
    std::lock_guard<std::mutex> lock(m_);
    events.push_back("finished");
  }
  void ShowError(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_);
    errors.emplace_back(title, text);
    events.push_back("error");
  }
  void NotStored(const std::string& path, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(m_);
    notStored.push_back({path, reason});
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<std::pair<std::string, std::string>> errors;
  std::vector<std::string> events;
  std::vector<PassedOver> notStored;

 private:
  std::mutex m_;
};

// Books 1.epub to `count`.epub in the catalogue's folder, each holding its number: their batch.
std::string NumberedBooks(const Catalogue& cat, int count) {
  std::string batch;
  for (int i = 1; i <= count; ++i) {
    WriteFile(cat.file(std::to_string(i) + ".epub"), std::to_string(i));
    batch += (i > 1 ? "\n" : "") + cat.file(std::to_string(i) + ".epub");
  }
  return batch;
}

// The batch on its own thread, as the app and the command line run it.
void RunBatch(CatalogDatabase& db, const std::string& batch, Recorder& recorder,
              ImportWorkerHooks hooks = {}, ImportState* kept = nullptr) {
  ImportState own;
  ImportState& state = kept ? *kept : own;
  std::recursive_mutex importLock;
  {
    std::lock_guard<std::recursive_mutex> lock(importLock);
    ASSERT_TRUE(StartImportWorker(state, db, batch, importLock, recorder, std::move(hooks)));
  }
  WaitImportWorker(state);
  EXPECT_FALSE(ImportWorkerAlive(state));
}

long long Count(CatalogDatabase& db) { return test::Scalar(db, "SELECT COUNT(*) FROM books;"); }

// ---------------------------------------------------------------------------------------------
// Names and lengths

TEST(ImportNames, ExtensionAndTitleFromThePath) {
  struct Case {
    const char* path;
    const char* extension;
    const char* title;
  };
  const Case cases[] = {
      {"/b/book.epub", "epub", "book"},
      {"/b/Moby.Dick.EPUB", "EPUB", "Moby.Dick"},
      {"/b.d/file.pdf", "pdf", "file"},
      {"/b/a b.cbz", "cbz", "a b"},
      {"book.mobi", "mobi", "book"},
      {"/b.d/noext", "", nullptr},
      {"/b/.epub", "", nullptr},     // a "." right after "/" starts a hidden name
      {"C:\\.epub", "", nullptr},    // ... and so does one right after "\"
      {"/b/a.epub x", "", nullptr},  // a space comes before the "."
      {"/b/a.", "", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
    if (c.title) {
      EXPECT_EQ(FileTitle(c.path), c.title) << c.path;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Batches: what is counted and what is written

TEST(ImportBatch, CountsAndRowsForEachKindOfPath) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content; "/" ends a folder
    std::vector<std::string> lines;                          // "@" stands for the folder
    std::pair<std::int64_t, std::int64_t> lastProgress;      // {0, 0}: none at all
    std::vector<std::string> rows;                           // type|title, in id order
    bool walked = false;  // a folder in the list: the total is reported first, with 0 done
  };
  const Case cases[] = {
      {"one file", {{"Moby.Dick.epub", "x"}}, {"@/Moby.Dick.epub"}, {1, 1}, {"epub|Moby.Dick"}},
      {"one of three missing",
       {{"a.epub", "a"}, {"b.cbz", "b"}},
       {"@/a.epub", "@/gone.epub", "@/b.cbz"},
       {2, 3},
       {"epub|a", "cbz|b"}},
      {"spaces trimmed, tab kept",
       {{"s.pdf", "x"}, {"t.epub", "x"}},
       {"  @/s.pdf  ", "@/t.epub\t"},
       {1, 2},
       {"pdf|s"}},
      {"other extensions counted, nothing written",
       {{"Notes.txt", "x"}, {".epub", "x"}, {"a.epub x", "x"}},
       {"@/Notes.txt", "@/.epub", "@/a.epub x"},
       {3, 3},
       {}},
      {"extension in capitals",
       {{"BOOK.EPUB", "B"}, {"Comic.CbZ", "C"}},
       {"@/BOOK.EPUB", "@/Comic.CbZ"},
       {2, 2},
       {"epub|BOOK", "cbz|Comic"}},
      {"empty line, empty file and folder named like a book not counted",
       {{"empty.epub", ""}, {"folder.epub/", ""}, {"k.azw3", "x"}},
       {"", "@/empty.epub", "@/folder.epub", "@/k.azw3"},
       {1, 4},
       {"azw3|k"}},
      // A folder stands for the books under it: none here, so its line goes.
      {"empty folder",
       {{"folder/", ""}, {"k.azw3", "x"}},
       {"@/folder", "@/k.azw3"},
       {1, 1},
       {"azw3|k"},
       true},
      {"nothing but an empty line", {}, {""}, {0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue cat;
    for (const auto& [name, content] : c.files) {
      if (name.back() == '/') {
        std::filesystem::create_directories(cat.file(name));
      } else {
        WriteFile(cat.file(name), content);
      }
    }
    std::string batch;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      std::string line = c.lines[i];
      if (auto at = line.find('@'); at != std::string::npos) {
        line.replace(at, 1, cat.dir.path().string());
      }
      batch += (i ? "\n" : "") + line;
    }
    Recorder rec;
    RunBatch(cat.db, batch, rec);

    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    if (c.walked) expected.emplace_back(0, c.lastProgress.second);
    for (std::int64_t d = 1; d <= c.lastProgress.first; ++d) {
      expected.emplace_back(d, c.lastProgress.second);
    }
    EXPECT_EQ(rec.progress, expected);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.back(), "finished");
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(Strings(cat.db, "SELECT type || '|' || title FROM books ORDER BY id;"), c.rows);
  }
}

TEST(ImportBatch, SecondImportOfTheSameBookWritesNothing) {
  QUILLERY_NEEDS_CORPUS();
  Catalogue cat;
  // The apostrophe would end an SQL string literal early if the title were pasted into a
  // statement, both when the book is looked up and when it is inserted.
  const std::string quoted = cat.file("Finnegans Wake's Guide.epub");
  WriteFile(quoted, "x");
  for (const std::string& path : {test::CorpusDir() + "epub/minimal-v2.epub", quoted}) {
    SCOPED_TRACE(path);
    // Taken inside the loop because both paths share one catalogue: the count goes from 0 to 1 for
    // the first book and from 1 to 2 for the second.
    const long long before = Count(cat.db);
    for (int run = 0; run < 2; ++run) {
      Recorder rec;
      RunBatch(cat.db, path, rec);
      // A book already held still counts as done, so both runs report 1 of 1. The outer
      // parentheses keep the macro from splitting the braces at their comma.
      EXPECT_EQ(rec.progress, (decltype(rec.progress){{1, 1}}));
      EXPECT_TRUE(rec.errors.empty());
    }
    EXPECT_EQ(Count(cat.db), before + 1);
  }
  EXPECT_EQ(Strings(cat.db, "SELECT title FROM books WHERE id=2;"),
            std::vector<std::string>{"Finnegans Wake's Guide"});
}

// A failed insert is reported and the batch goes on with the next file.
TEST(ImportBatch, InsertRefusedIsReportedAndTheBatchGoesOn) {
  Catalogue cat;
  WriteFile(cat.file("refused.epub"), "x");
  WriteFile(cat.file("later.epub"), "later");
  ASSERT_TRUE(
      cat.db.execute("CREATE TRIGGER refuse BEFORE INSERT ON books WHEN "
                     "NEW.title='refused' BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
  Recorder rec;
  RunBatch(cat.db, cat.file("refused.epub") + "\n" + cat.file("later.epub"), rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].first, "Error!");
  EXPECT_EQ(rec.errors[0].second, "Database insert failed: no room\n");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "progress", "progress", "finished"}));
  EXPECT_EQ(Strings(cat.db, "SELECT title FROM books ORDER BY id;"),
            (std::vector<std::string>{"later"}));
}

// ---------------------------------------------------------------------------------------------
// Completing and writing the record

TEST(StoreBook, EmptyRecordGetsTheDefaultsAndFixedColumns) {
  Catalogue cat;
  Recorder rec;
  BookMetadata book;
  book.type = "pdf";
  StoreBook(cat.db, "/somewhere/Moby.Dick.pdf", book, rec);
  const std::vector<std::string> row = test::FirstRow(
      cat.db,
      "SELECT type, title, author, publisher, genre, date, language || identifier || isbn || "
      "rights || description || copyright, number, count, rating, cost, currency, "
      "creation_date = modification_date AND creation_date > datetime('now', '-1 minute'), "
      "typeof(imageData) || typeof(notes) || typeof(tags) FROM books;",
      14);
  EXPECT_EQ(row,
            (std::vector<std::string>{"pdf", "Moby.Dick", "Unknown", "Unknown", "Unknown", Today(),
                                      "", "0", "0", "1", "0.0", "USD", "1", "nullnullnull"}));
  EXPECT_TRUE(rec.errors.empty());
}

TEST(StoreBook, ValuesAreStoredAsWrittenAndOnlyThreeAreCut) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string longE;
  for (int i = 0; i < 300; ++i) longE += e;
  std::string cutE;
  for (int i = 0; i < 256; ++i) cutE += e;

  Catalogue cat;
  Recorder rec;
  BookMetadata book;
  book.type = "epub";
  book.title = longE;
  book.author = std::string(150, 'a');
  book.genre = std::string(99, 'g') + e + "gg";
  book.publisher = std::string(500, 'p');
  book.description = " O'Brien's; DROP TABLE books; -- \n\t";
  book.language = "'";
  book.identifier = "''";
  book.isbn = " 978 ";
  book.rights = "\\";
  book.date = "sometime";
  book.copyright = "(c) 'x'";
  book.number = 9000000000;
  book.count = -3;
  StoreBook(cat.db, "/x/whatever.epub", book, rec);
  EXPECT_TRUE(rec.errors.empty());

  const std::vector<std::string> row =
      test::FirstRow(cat.db,
                     "SELECT title, author, genre, publisher, description, language, "
                     "identifier, isbn, rights, date, copyright, number, count FROM books;",
                     13);
  EXPECT_EQ(row,
            (std::vector<std::string>{cutE, std::string(100, 'a'), std::string(99, 'g') + e,
                                      std::string(500, 'p'), book.description, "'", "''", " 978 ",
                                      "\\", "sometime", "(c) 'x'", "9000000000", "-3"}));
}

// A second import of a book already held is skipped without a word, also when its stored row
// differs from what the reader gives: a value cut to its column's limit, or kept with spaces
// that the rule for duplicates trims.
TEST(StoreBook, SecondImportIsSkippedSilentlyWhateverTheStoredFormOfTheValues) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string longE;
  for (int i = 0; i < 300; ++i) longE += e;
  struct Case {
    std::string firstTitle, firstAuthor, againTitle, againAuthor;
  };
  // Title and author are compared without regard to letter case and in the form they would be
  // stored. For the author the limit is 100: 120 times 'a' and 100 times 'a' followed by "zz" both
  // become 100 times 'a', so the second counts as the same book.
  const Case cases[] = {
      {std::string(300, 't'), "Someone", std::string(300, 't'), "Someone"},
      {longE, "Someone", longE, "SOMEONE"},
      // Differs only after the cut: the row would be the same one.
      {std::string(300, 't'), "Someone", std::string(256, 't') + "other", "Someone"},
      {"Spaced Title   ", "Someone", "Spaced Title   ", "Someone"},
      {"Spaced Title   ", "Someone", "SPACED TITLE   ", "Someone"},
      {"  Lead", "Someone  ", "  Lead", "Someone  "},
      {"Title", std::string(120, 'a'), "Title", std::string(120, 'a')},
      {"Title", std::string(120, 'a'), "Title", std::string(100, 'a') + "zz"},
      // Trimmed values alike are one book, as before.
      {"Title", "Someone", " Title ", "Someone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstTitle.substr(0, 20) + "|" + c.againTitle.substr(0, 20));
    Catalogue cat;
    Recorder rec;
    for (const auto& [title, author] :
         {std::pair{c.firstTitle, c.firstAuthor}, std::pair{c.againTitle, c.againAuthor}}) {
      BookMetadata book;
      book.type = "epub";
      book.title = title;
      book.author = author;
      // Both imports give the same path. It has no part in the result, because the titles are set
      // and none has to be made from the file name.
      StoreBook(cat.db, "/x/t.epub", book, rec);
    }
    EXPECT_EQ(Count(cat.db), 1);
    EXPECT_TRUE(rec.errors.empty());
  }
  // Other books still go in beside them.
  Catalogue cat;
  Recorder rec;
  // With no author set, the titles alone must keep these apart. Trimmed, they are "Spaced Title",
  // "Spaced Title 2" and "Spaced", so a comparison by prefix would lose some of them.
  for (const char* title : {"Spaced Title   ", "Spaced Title 2", "Spaced"}) {
    BookMetadata book;
    book.type = "epub";
    book.title = title;
    StoreBook(cat.db, "/x/t.epub", book, rec);
  }
  EXPECT_EQ(Count(cat.db), 3);
  EXPECT_TRUE(rec.errors.empty());
}

TEST(StoreBook, RefusedThumbnailUpdateIsReportedAndTheRowStays) {
  QUILLERY_NEEDS_CORPUS();
  Catalogue cat;
  ASSERT_TRUE(
      cat.db.execute("CREATE TRIGGER no_covers BEFORE UPDATE OF imageData ON books "
                     "BEGIN SELECT RAISE(ABORT, 'covers refused'); END;"));
  BookMetadata book;
  book.type = "epub";
  ReadEpub(test::CorpusDir() + "epub/alice.epub", book);
  ASSERT_FALSE(book.coverBytes.empty());
  Recorder rec;
  StoreBook(cat.db, "/x/alice.epub", book, rec);
  EXPECT_EQ(rec.errors,
            (decltype(rec.errors){{"Error!", "Failed to update imageData: covers refused\n"}}));
  EXPECT_EQ(Strings(cat.db, "SELECT typeof(imageData) FROM books;"),
            std::vector<std::string>{"null"});
  EXPECT_TRUE(book.coverBytes.empty());
}

// ---------------------------------------------------------------------------------------------
// Transactions and the worker's thread

int OnCommit(void* data) {
  // SQLite passes a single untyped pointer, so the counter and the list travel as one pair. Each
  // commit notes how many files had been imported when it happened.
  auto* seen = static_cast<std::pair<std::atomic<int>*, std::vector<int>*>*>(data);
  seen->second->push_back(seen->first->load());
  // Zero lets the commit proceed; any other value would make SQLite turn it into a rollback.
  return 0;
}

TEST(ImportWorker, CommitsFollowTheTimeEachFileTakes) {
  struct Case {
    std::int64_t msPerFile;
    int files;
    std::vector<int> commitsAfter;  // before the batch's closing commit
  };
  const Case cases[] = {
      // The first book is committed on its own, then the batch sizes count from the start.
      {1000, 20, {1, 7, 12, 17}},  // shrinks by 2 a file: 18, 16, ... 6 at the 7th file, then 5
      {0, 120, {1, 50, 100}},      // grows by 2 a file up to 50
      {600, 45, {1, 20, 40}},      // between 300 and 900 ms it keeps 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msPerFile);
    Catalogue cat;
    const std::string batch = NumberedBooks(cat, c.files);
    std::atomic<int> imported{0};
    std::vector<int> commits;
    std::vector<int> pauses;
    std::pair<std::atomic<int>*, std::vector<int>*> seen{&imported, &commits};
    sqlite3_commit_hook(cat.db.handle(), OnCommit, &seen);

    std::int64_t clock = 5000;
    ImportWorkerHooks hooks;
    hooks.nowMs = [&] { return clock; };
    hooks.sleepMs = [&](int ms) {
      EXPECT_EQ(ms, 1);
      pauses.push_back(imported.load());
    };
    hooks.importFile = [&](CatalogDatabase& db, const std::string& path, ImportReporter& r) {
      clock += c.msPerFile;
      const ImportOutcome outcome = ImportFile(db, path, r);
      ++imported;
      return outcome;
    };
    Recorder rec;
    RunBatch(cat.db, batch, rec, hooks);
    sqlite3_commit_hook(cat.db.handle(), nullptr, nullptr);

    ASSERT_GT(commits.size(), c.commitsAfter.size());
    EXPECT_EQ(std::vector<int>(commits.begin(), commits.begin() + c.commitsAfter.size()),
              c.commitsAfter);
    for (std::size_t i = c.commitsAfter.size(); i < commits.size(); ++i) {
      EXPECT_EQ(commits[i], c.files);
    }
    std::vector<int> expectedPauses;
    for (int i = 10; i <= c.files; i += 10) expectedPauses.push_back(i);
    EXPECT_EQ(pauses, expectedPauses);
    EXPECT_EQ(Count(cat.db), c.files);
  }
}

// A non-zero result makes SQLite roll the transaction back and fail the COMMIT. Only the second
// call is refused, so a further commit would succeed and show up in the row count.
int RefuseSecondCommit(void* data) { return ++*static_cast<int*>(data) == 2 ? 1 : 0; }

// A refused commit (here by a hook; a full disk in the robustness tests) stops the batch with
// one message; the commit before it stays and the counts say what is stored.
TEST(ImportWorker, RefusedCommitStopsTheBatchOnceAndKeepsEarlierCommits) {
  Catalogue cat;
  const std::string batch = NumberedBooks(cat, 120);
  int commits = 0;
  sqlite3_commit_hook(cat.db.handle(), RefuseSecondCommit, &commits);
  ImportState state;
  std::recursive_mutex importLock;
  Recorder rec;
  ImportWorker(cat.db, batch, state, importLock, rec);
  sqlite3_commit_hook(cat.db.handle(), nullptr, nullptr);

  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].first, "Error!");
  EXPECT_EQ(rec.errors[0].second.rfind("Database commit failed: ", 0), 0u) << rec.errors[0].second;
  const long long rows = Count(cat.db);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 120);
  EXPECT_EQ(state.stored.load(), rows);
  EXPECT_EQ(state.notStored.load(), 120 - rows);
  EXPECT_TRUE(state.failed.load());
  EXPECT_EQ(rec.events.back(), "finished");
  EXPECT_NE(sqlite3_get_autocommit(cat.db.handle()), 0);
}

// The whole-file damage check runs beside the batch and the batch never waits for it: the first
// book is committed before its verdict. Damage it finds while the batch runs stops the batch:
// what the open transaction holds goes back, the damage is said as SQLite words it, and the
// files after it are not read. A file that checks out keeps every book.
TEST(ImportWorker, DamageCheckRunsBesideTheBatchAndStopsItWhenDamageIsFound) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damage found" : "file checks out");
    Catalogue cat;
    const std::string batch = NumberedBooks(cat, 8);
    ImportState state;
    std::recursive_mutex importLock;
    Recorder rec;
    ImportWorkerHooks hooks;
    hooks.sleepMs = [](int) {};
    std::atomic<bool> verdict{false};
    std::atomic<bool> storedBeforeVerdict{false};
    std::atomic<int> files{0};
    hooks.checkCatalogue = [&] {
      // A large catalogue's check ends long after the first book; here it ends once that book
      // is in the file and the fourth file is being read.
      for (int tries = 0; tries < 2000 && (state.stored.load() == 0 || files.load() < 4); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      storedBeforeVerdict = state.stored.load() == 1;
      verdict = true;
      return damaged ? std::string("row 3 missing from index idx_books_title") : std::string();
    };
    hooks.importFile = [&](CatalogDatabase& db, const std::string& path, ImportReporter& r) {
      // The fourth file is still being read when the verdict comes.
      if (++files == 4) {
        for (int tries = 0; tries < 2000 && !verdict.load(); ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      return ImportFile(db, path, r);
    };
    ImportWorker(cat.db, batch, state, importLock, rec, hooks);
    EXPECT_TRUE(storedBeforeVerdict);
    EXPECT_EQ(rec.events.back(), "finished");
    EXPECT_NE(sqlite3_get_autocommit(cat.db.handle()), 0);
    if (!damaged) {
      EXPECT_TRUE(rec.errors.empty());
      EXPECT_EQ(Count(cat.db), 8);
      EXPECT_EQ(state.stored.load(), 8);
      continue;
    }
    // The first book stays; the second to fourth were in the transaction rolled back.
    EXPECT_EQ(Count(cat.db), 1);
    EXPECT_EQ(state.stored.load(), 1);
    EXPECT_EQ(state.notStored.load(), 7);
    EXPECT_EQ(state.notRead.load(), 4);
    EXPECT_TRUE(state.failed.load());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].second,
              DamagedCatalogText(cat.db.path(), "row 3 missing from index idx_books_title"));
  }
}

// Damage on the path the batch writes (here the table's last page) is found before the first
// write, whatever the catalogue's size, and nothing is written.
TEST(ImportWorker, DamageCheckRefusesADamagedLastPageBeforeWriting) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(
        db.execute("INSERT INTO books (title) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                   "SELECT i + 1 FROM n WHERE i < 3000) SELECT 'book ' || i FROM n;"));
    db.close();
  }
  long lastPage = -1;
  int pageSize = 0;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The leaf holding the last row: dbstat lists the table's pages in b-tree order.
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM "
                                 "dbstat WHERE name = 'books' AND pagetype = 'leaf' "
                                 "ORDER BY path DESC LIMIT 1;",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    lastPage = static_cast<long>(sqlite3_column_int64(st, 0));
    pageSize = sqlite3_column_int(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, (lastPage - 1) * pageSize, SEEK_SET);
    const std::string junk(48, '\xEE');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  const std::string before = ReadFile(path);
  CatalogDatabase db(path);
  db.open();
  WriteFile(dir.file("new.epub"), "x");
  ImportState state;
  std::recursive_mutex importLock;
  Recorder rec;
  ImportWorker(db, dir.file("new.epub"), state, importLock, rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_NE(rec.errors[0].second.find(" is damaged ("), std::string::npos) << rec.errors[0].second;
  EXPECT_EQ(state.stored.load(), 0);
  db.close();
  EXPECT_TRUE(ReadFile(path) == before) << "the import wrote into the damaged file";
}

TEST(ImportWorker, BatchEndsWithNoTransactionOpenAndFlushingBackToNormal) {
  Catalogue cat;
  WriteFile(cat.file("a.epub"), "x");
  Recorder rec;
  RunBatch(cat.db, cat.file("a.epub"), rec);
  EXPECT_NE(sqlite3_get_autocommit(cat.db.handle()), 0);
  EXPECT_EQ(Strings(cat.db, "PRAGMA synchronous;"), std::vector<std::string>{"1"});
  EXPECT_EQ(Strings(cat.db, "PRAGMA journal_mode;"), std::vector<std::string>{"wal"});
}

// The lock is held around each progress report (so the starter's test-and-start cannot
// interleave with it) and never while an error message waits for the user.
TEST(ImportWorker, ImportLockHeldForProgressOnly) {
  Catalogue cat;
  WriteFile(cat.file("refused.epub"), "x");
  ASSERT_TRUE(
      cat.db.execute("CREATE TRIGGER refuse BEFORE INSERT ON books WHEN "
                     "NEW.title='refused' BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
  ImportState state;
  std::recursive_mutex importLock;

  auto lockedElsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        if (!importLock.try_lock()) return true;
                        importLock.unlock();
                        return false;
                      })
        .get();
  };
  struct Probe : ImportReporter {
    std::function<bool()> locked;
    std::vector<bool> progress, errors;
    void Progress(std::int64_t, std::int64_t) override { progress.push_back(locked()); }
    void Finished() override {}
    void ShowError(const std::string&, const std::string&) override { errors.push_back(locked()); }
  } probe;
  probe.locked = lockedElsewhere;
  const std::string batch = cat.file("refused.epub");
  ImportWorker(cat.db, batch, state, importLock, probe);  // refused each time: a message
  ImportWorker(cat.db, batch, state, importLock, probe);
  EXPECT_EQ(probe.progress, (std::vector<bool>{true, true}));
  EXPECT_EQ(probe.errors, (std::vector<bool>{false, false}));
  EXPECT_EQ(state.done.load(), 2);
}

TEST(ImportWorker, SecondStartRefusedWhileRunningAndStopEndsBetweenFiles) {
  Catalogue cat;
  const std::string batch = NumberedBooks(cat, 5);
  std::promise<void> inSecondFile, mayGoOn;
  std::shared_future<void> goOn = mayGoOn.get_future().share();
  std::atomic<int> calls{0};
  ImportWorkerHooks hooks;
  hooks.importFile = [&](CatalogDatabase& db, const std::string& path, ImportReporter& r) {
    const ImportOutcome outcome = ImportFile(db, path, r);
    if (++calls == 2) {
      inSecondFile.set_value();
      goOn.wait();
    }
    return outcome;
  };
  Recorder rec;
  ImportState state;
  std::recursive_mutex importLock;
  ASSERT_TRUE(StartImportWorker(state, cat.db, batch, importLock, rec, hooks));
  EXPECT_EQ(state.total, 5);
  inSecondFile.get_future().wait();
  EXPECT_TRUE(ImportWorkerAlive(state));
  EXPECT_FALSE(StartImportWorker(state, cat.db, batch, importLock, rec));

  state.stopRequested = true;
  mayGoOn.set_value();
  StopImportWorker(state);
  EXPECT_FALSE(ImportWorkerAlive(state));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"progress", "progress", "finished"}));
  EXPECT_NE(sqlite3_get_autocommit(cat.db.handle()), 0);  // what was written is committed
  EXPECT_EQ(Count(cat.db), 2);

  // The next batch starts afresh.
  Recorder again;
  ASSERT_TRUE(StartImportWorker(state, cat.db, cat.file("5.epub"), importLock, again));
  WaitImportWorker(state);
  EXPECT_EQ(again.progress, (decltype(again.progress){{1, 1}}));
  EXPECT_EQ(state.done.load(), 1);
}

// The read-ahead pool changes nothing the catalogue or the user sees: the same batch of real
// books (every format, duplicates, a missing file, a non-book, an insert the catalogue refuses)
// gives the same rows, thumbnails, messages and progress with one thread and with four.
TEST(ImportWorker, ReadAheadThreadsGiveTheSameCatalogue) {
  QUILLERY_NEEDS_CORPUS();
  TempDir files;
  WriteFile(files.file("Anne .epub"), "x");
  WriteFile(files.file("Notes.txt"), "x");
  WriteFile(files.file("Refused.epub"), "Refused");
  std::vector<std::string> lines;
  for (const char* folder : {"epub", "cbz", "pdf", "mobi", "azw3"}) {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(test::CorpusDir() + folder)) {
      paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    lines.insert(lines.end(), paths.begin(), paths.end());
  }
  lines.insert(lines.begin() + 3, files.file("Anne .epub"));
  lines.insert(lines.begin() + 7, files.file("gone.epub"));
  lines.insert(lines.begin() + 9, "");
  lines.insert(lines.begin() + 12, files.file("Notes.txt"));
  lines.insert(lines.begin() + 20, files.file("Refused.epub"));
  lines.push_back(lines[0]);                  // already imported in this batch
  lines.push_back(files.file("Anne .epub"));  // already held, skipped in silence
  std::string batch;
  for (std::size_t i = 0; i < lines.size(); ++i) batch += (i ? "\n" : "") + lines[i];

  struct Result {
    std::vector<std::string> rows, events;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  };
  auto run = [&](int threads) {
    Catalogue cat;
    Recorder rec;
    ImportWorkerHooks hooks;
    hooks.readThreads = threads;
    // One book the catalogue refuses, so an error box falls in the middle of the batch.
    EXPECT_TRUE(cat.db.execute(
        "CREATE TEMP TRIGGER refuse_notes BEFORE INSERT ON books WHEN NEW.title = 'Refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    RunBatch(cat.db, batch, rec, hooks);
    Result r{{}, rec.events, rec.errors, rec.progress};
    std::string select;
    for (const std::string& name :
         Strings(cat.db, "SELECT name FROM pragma_table_info('books') ORDER BY cid;")) {
      if (name == "creation_date" || name == "modification_date") continue;
      select += (select.empty() ? "" : " || '|' || ") + ("quote(" + name + ")");
    }
    r.rows = Strings(cat.db, "SELECT " + select + " FROM books ORDER BY id;");
    return r;
  };
  const Result one = run(1), four = run(4);
  EXPECT_GE(one.rows.size(), 60u);
  EXPECT_EQ(one.errors.size(), 1u);
  EXPECT_EQ(four.rows, one.rows);
  EXPECT_EQ(four.events, one.events);
  EXPECT_EQ(four.errors, one.errors);
  EXPECT_EQ(four.progress, one.progress);
}

// ---------------------------------------------------------------------------------------------
// quillery-cli

using CliResult = test::ProcessResult;

CliResult RunCli(const TempDir& dir, const std::vector<std::string>& args,
                 const std::string& input = "", const std::string& program = QUILLERY_CLI) {
  const std::string in = dir.file("cli-in");
  WriteFile(in, input);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  return test::RunProcess(dir, all, in);
}

TEST(CliImport, ProgressOnStderrOneLineEach) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  WriteFile(dir.file("a.epub"), "x");
  WriteFile(dir.file("b.pdf"), "b");
  CliResult r = RunCli(
      dir, {"--db", db, "import", dir.file("a.epub"), dir.file("gone.epub"), dir.file("b.pdf")});
  // A named file that is not in the catalogue afterwards makes the exit status non-zero.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Processing 3 file(s)...\nImported 1 of 3 Books\n" + dir.file("gone.epub") +
                       ": not found\nImported 2 of 3 Books\n"
                       "Stored 2 of 3 Books; 0 already in the catalogue; 1 not read\n");
  EXPECT_EQ(r.out, "");

  // From standard input, one path a line; an error goes to stderr in place of a box.
  WriteFile(dir.file("Anne .epub"), "x");
  r = RunCli(dir, {"--db", db, "import", "-"}, dir.file("Anne .epub") + "\n");
  ASSERT_EQ(r.status, 0);
  {
    CatalogDatabase catalogue(db);
    ASSERT_TRUE(catalogue.open());
    ASSERT_TRUE(
        catalogue.execute("CREATE TRIGGER refuse BEFORE INSERT ON books WHEN "
                          "NEW.title='c' BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
    catalogue.close();
  }
  WriteFile(dir.file("c.pdf"), "c");
  r = RunCli(dir, {"--db", db, "import", "-"}, dir.file("Anne .epub") + "\n" + dir.file("c.pdf"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Processing 2 file(s)...\n"
            "Imported 1 of 2 Books\n"
            "Error! Database insert failed: no room\n" +
                dir.file("c.pdf") +
                ": refused by the catalogue: no room\n"
                "Imported 2 of 2 Books\n"
                "Stored 0 of 2 Books; 1 already in the catalogue; 0 not read; 1 not stored\n");
}

TEST(CliImport, BadArgumentsAndUnopenableCatalogue) {
  TempDir dir;
  // A folder where the database file should be makes the open fail.
  std::filesystem::create_directories(dir.file("folder.db"));
  EXPECT_EQ(RunCli(dir, {"--db", dir.file("c.db"), "import"}).status, 2);
  CliResult r = RunCli(dir, {"--db", dir.file("folder.db"), "import", dir.file("x.epub")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Cannot open the database: ", 0), 0u);
  // A malformed id is a usage error with status 2, and "1x" shows that digits followed by other
  // text are not accepted. The well-formed id 1 in the empty catalogue gives 1 instead.
  for (const char* id : {"", "abc", "1x", "--json"}) {
    EXPECT_EQ(RunCli(dir, {"--db", dir.file("c.db"), "show", id, "--json"}).status, 2) << id;
  }
  EXPECT_EQ(RunCli(dir, {"--db", dir.file("c.db"), "show", "1", "--json"}).status, 1);
}

TEST(CliShow, JsonHoldsEveryColumnWithItsStoredValue) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  WriteFile(dir.file("Finnegans Wake's Guide.cbz"), "x");
  ASSERT_EQ(RunCli(dir, {"--db", db, "import", dir.file("Finnegans Wake's Guide.cbz")}).status, 0);
  CliResult r = RunCli(dir, {"--db", db, "show", "1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::ordered_json row = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_TRUE(row.is_object()) << r.out;

  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  // Every column in the table's order, then where the book's file is.
  std::vector<std::string> expected = test::BooksColumns();
  expected.push_back("file");
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(row["id"], 1);
  EXPECT_EQ(row["title"], "Finnegans Wake's Guide");
  EXPECT_EQ(row["type"], "cbz");
  EXPECT_EQ(row["isbn"], "");
  EXPECT_EQ(row["rating"], 1);
  EXPECT_TRUE(row["cost"].is_number_float());
  EXPECT_EQ(row["cost"], 0.0);
  for (const char* column : {"collection_id", "notes", "link", "pages", "tags"}) {
    EXPECT_TRUE(row[column].is_null()) << column;
  }
}

// The command line as installed or copied: it finds the PDF page helper beside itself, or in
// ../libexec/quillery/ from its own folder. Without one its PDFs are stored at once without
// covers, and the batch says so once.
TEST(CliImport, PdfHelperBesideTheProgramInLibexecOrMissing) {
  QUILLERY_NEEDS_CORPUS();
  struct Case {
    const char* layout;
    const char* helper;  // where the helper lies below the tree, nullptr for nowhere
    bool covers;
  };
  const Case cases[] = {
      {"beside", "bin/quillery-pdf-page", true},
      {"libexec", "libexec/quillery/quillery-pdf-page", true},
      {"missing", nullptr, false},
  };
  const char* pdfs[] = {"pdf/helloworld.pdf", "pdf/komga.pdf", "pdf/pypdf-metadata.pdf"};
  const std::string named = std::getenv("QUILLERY_PDF_HELPER");
  ::unsetenv("QUILLERY_PDF_HELPER");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("tree/bin"));
    const std::string program = dir.file("tree/bin/quillery-cli");
    fs::copy_file(QUILLERY_CLI, program);
    if (c.helper) {
      const fs::path at = dir.file(std::string("tree/") + c.helper);
      fs::create_directories(at.parent_path());
      fs::create_symlink(named, at);
    }
    std::string input;
    for (const char* pdf : pdfs) input += test::CorpusDir() + pdf + "\n";
    const std::string db = dir.file("c.db");
    const CliResult r = RunCli(dir, {"--db", db, "import", "-"}, input, program);
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t said = 0;
    for (std::size_t at = r.err.find(kPdfHelperMissingText); at != std::string::npos;
         at = r.err.find(kPdfHelperMissingText, at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, c.covers ? 0u : 1u) << r.err;
    CatalogDatabase catalogue{db};
    ASSERT_TRUE(catalogue.open()) << catalogue.lastError();
    EXPECT_EQ(Count(catalogue), 3);
    const std::vector<std::string> withCover =
        Strings(catalogue, "SELECT COUNT(*) FROM books WHERE LENGTH(imageData) > 0;");
    ASSERT_EQ(withCover.size(), 1u);
    EXPECT_EQ(withCover[0], c.covers ? "3" : "0");
  }
  ::setenv("QUILLERY_PDF_HELPER", named.c_str(), 1);
}

// Real books of every format through the command line, as a script would check an import.
TEST(CliImport, CorpusBooksOfEveryFormat) {
  QUILLERY_NEEDS_CORPUS();
  struct Case {
    const char* file;
    const char* type;
    const char* title;   // nullptr: checked separately
    const char* author;  // nullptr: not checked here
    int number, count;
  };
  const Case cases[] = {
      {"epub/alice.epub", "epub", "Alice's Adventures in Wonderland", "Lewis Carroll", 0, 0},
      {"cbz/Captain Science #001-cix.cbz", "cbz", "The Beginning; The End", "Joe Orlando", 1, 7},
      {"pdf/pypdf-metadata.pdf", "pdf", "The Title", "Martin Thoma", 0, 0},
      {"mobi/alice.mobi", "mobi", "Alice's Adventures in Wonderland", "Lewis Carroll", 0, 0},
      {"azw3/golden-harpoon-long-title.azw3", "azw3", nullptr, nullptr, 0, 0},
  };
  TempDir dir;
  const std::string db = dir.file("c.db");
  std::string input;
  // A newline follows the last path too. It adds no sixth entry, as the "5 of 5" below shows.
  for (const Case& c : cases) input += test::CorpusDir() + c.file + "\n";
  CliResult r = RunCli(dir, {"--db", db, "import", "-"}, input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Error!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Imported 5 of 5 Books\n"), std::string::npos) << r.err;

  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Ids follow the order of the input, so counting up from 1 finds each case's row in a new
    // catalogue.
    r = RunCli(dir, {"--db", db, "show", std::to_string(++id), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json row = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["type"], c.type);
    if (c.title) {
      EXPECT_EQ(row["title"], c.title);
    }
    if (c.author) {
      EXPECT_EQ(row["author"], c.author);
    }
    EXPECT_EQ(row["number"], c.number);
    EXPECT_EQ(row["count"], c.count);
    ASSERT_TRUE(row["imageData"].is_string());
    EXPECT_EQ(row["imageData"].get<std::string>().rfind("/9j/", 0), 0u);  // a JPEG, in Base64
  }
  // The 300-character title is stored as its first 256 characters.
  r = RunCli(dir, {"--db", db, "show", "5", "--json"});
  const std::string title = nlohmann::json::parse(r.out)["title"];
  EXPECT_EQ(title.size(), 256u);
  EXPECT_EQ(title.rfind("The Golden Harpoon; Or, Lost Among the Floes", 0), 0u);

  // Again: the duplicate test finds all five, the long title by its stored form, silently.
  r = RunCli(dir, {"--db", db, "import", "-"}, input);
  // Books already held are not failures, so a repeated import exits with 0. The count of 5 below
  // shows that no second rows were written.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Error!"), std::string::npos) << r.err;
  r = RunCli(dir, {"--db", db, "info"});
  EXPECT_NE(r.out.find("Books: 5\n"), std::string::npos) << r.out;
}

// A library folder as users keep one: nested folders, extensions in any letter case, files
// that are not books, hidden files and folders, a Mac archive's leftovers, a link back to the
// top (a loop if followed), a link to another folder and a link to a book file.
std::string MakeLibrary(const TempDir& dir) {
  namespace fs = std::filesystem;
  const std::string root = dir.file("Library");
  for (const char* file :
       {"a/One.epub", "a/deep/er/Three.Pdf", "b/Two.EPUB", "Zed.azw3", "x.mobi", "y.cbz", "c.CBZ",
        "a/notes.txt", "a/cover.jpg", "a/.hidden.epub", ".git/Four.epub", "__MACOSX/a/Five.epub",
        "b/__MACOSX/Six.epub", "a/.secret/Seven.pdf", "b/epub"}) {
    fs::create_directories(fs::path(root + "/" + file).parent_path());
    WriteFile(root + "/" + file, file);
  }
  fs::create_directory_symlink(root, root + "/a/loop");
  fs::create_directory_symlink(root + "/b", root + "/b-again");
  fs::create_symlink(root + "/a/One.epub", root + "/alias.epub");
  return root;
}

TEST(FolderImport, WalkFindsTheBooksInPathOrder) {
  TempDir dir;
  const std::string root = MakeLibrary(dir);
  const std::vector<std::string> expected = {
      root + "/Zed.azw3",   root + "/a/One.epub", root + "/a/deep/er/Three.Pdf",
      root + "/alias.epub", root + "/b/Two.EPUB", root + "/c.CBZ",
      root + "/x.mobi",     root + "/y.cbz"};
  EXPECT_EQ(BookFilesUnder(root), expected);
  EXPECT_EQ(BookFilesUnder(root + "/"), BookFilesUnder(root));
  EXPECT_TRUE(BookFilesUnder(dir.file("nowhere")).empty());
  std::atomic<bool> stop{true};
  EXPECT_TRUE(BookFilesUnder(root, &stop).empty());

  // Lines that name no folder stay as they are, empty and missing ones included.
  struct Case {
    std::string list, expanded;
  };
  const Case cases[] = {
      {"", ""},
      {root + "/x.mobi", root + "/x.mobi"},
      {"missing\n\n" + root + "/b\n", "missing\n\n" + root + "/b/Two.EPUB\n"},
      {"  " + root + "/a/deep  \n" + root + "/a/notes.txt",
       root + "/a/deep/er/Three.Pdf\n" + root + "/a/notes.txt"},
      {root + "/b/__MACOSX", root + "/b/__MACOSX/Six.epub"},  // named: walked
      {root + "/b/epub", root + "/b/epub"},                   // a file without extension
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandFolders(c.list), c.expanded) << c.list;
}

// quillery-cli import with a folder: one batch of the books under it, in path order, then the
// named file; a second run finds them all in the catalogue.
TEST(CliImport, FoldersAreWalkedForBooks) {
  TempDir dir;
  const std::string root = MakeLibrary(dir);
  const std::string db = dir.file("c.db");
  WriteFile(dir.file("extra.epub"), "extra");
  CliResult r = RunCli(dir, {"--db", db, "import", root, dir.file("extra.epub")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = "Processing 9 file(s)...\n";
  for (int i = 1; i <= 9; ++i) expected += "Imported " + std::to_string(i) + " of 9 Books\n";
  // The link to One.epub is that very file (the same bytes), so its book is held already.
  expected += "Stored 8 of 9 Books; 1 already in the catalogue; 0 not read\n";
  EXPECT_EQ(r.err, expected);
  CatalogDatabase catalogue(db);
  ASSERT_TRUE(catalogue.open());
  EXPECT_EQ(Strings(catalogue, "SELECT type || '|' || title FROM books ORDER BY id;"),
            (std::vector<std::string>{"azw3|Zed", "epub|One", "pdf|Three", "epub|Two", "cbz|c",
                                      "mobi|x", "cbz|y", "epub|extra"}));
  catalogue.close();

  r = RunCli(dir, {"--db", db, "import", root + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Processing 8 file(s)...\n")) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Imported 8 of 8 Books\n"
                      "Stored 0 of 8 Books; 8 already in the catalogue; 0 not read\n"))
      << r.err;

  // A folder without books: nothing to do.
  std::filesystem::create_directories(dir.file("empty/.hidden"));
  r = RunCli(dir, {"--db", db, "import", dir.file("empty")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Processing 0 file(s)...\n");
}

// The app hands a dropped folder to the worker as it is: the walk runs there, and the progress
// learns the total before the first file.
TEST(FolderImport, WorkerWalksFoldersAndReportsTheirTotalFirst) {
  Catalogue cat;
  TempDir dir;
  const std::string root = MakeLibrary(dir);
  Recorder rec;
  // The order of the lines is kept: "b" gives "Two" before "a/deep" gives "Three", though path
  // order would swap them. Sorting applies within one folder, and the total of 2 is the sum over
  // both.
  RunBatch(cat.db, root + "/b\n" + root + "/a/deep", rec);
  EXPECT_EQ(rec.progress, (decltype(rec.progress){{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(Strings(cat.db, "SELECT title FROM books ORDER BY id;"),
            (std::vector<std::string>{"Two", "Three"}));
}

// ---------------------------------------------------------------------------------------------
// Files left out of the catalogue: each named with its reason

TEST(ImportNotStored, EachFileLeftOutIsNamedWithItsReasonInBatchOrder) {
  Catalogue cat;  // first, so that it is removed with every permission again
  test::PermissionChecksApply checks;
  if (!checks.active()) GTEST_SKIP() << "file permissions cannot be made to apply here";
  namespace fs = std::filesystem;
  for (const char* name : {"good.epub", "locked.epub", "Notes.txt", "Refused.epub",
                           "Lib/line\nfeed.epub", "Lib/locked/hidden.epub", "Lib/ok.pdf"}) {
    WriteFile(cat.file(name), name);
  }
  WriteFile(cat.file("empty.epub"), "");
  fs::create_directories(cat.file("folder.epub"));
  ASSERT_EQ(::mkfifo(cat.file("fifo.epub").c_str(), 0644), 0);
  ::chmod(cat.file("locked.epub").c_str(), 0);
  ::chmod(cat.file("Lib/locked").c_str(), 0);
  ASSERT_TRUE(
      cat.db.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON books WHEN NEW.title = 'Refused' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::string batch;
  for (const char* name : {"good.epub", "locked.epub", "gone.epub", "empty.epub", "folder.epub",
                           "fifo.epub", "Notes.txt", "Refused.epub", "good.epub", "Lib"}) {
    batch += cat.file(name) + "\n";
  }
  batch += "";  // an empty last line: not a file, not named

  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(cat.db.execute("DELETE FROM books;"));
    Recorder rec;
    ImportState state;
    ImportWorkerHooks hooks;
    hooks.readThreads = threads;
    RunBatch(cat.db, batch, rec, hooks, &state);
    // The folder's walk comes first: its unreadable folder, then the batch in its order.
    const std::vector<PassedOver> expected = {
        {cat.file("Lib/locked"), "folder not read: permission denied"},
        {cat.file("locked.epub"), "permission denied"},
        {cat.file("gone.epub"), "not found"},
        {cat.file("empty.epub"), "an empty file"},
        {cat.file("folder.epub"), "a folder, not a book file"},
        {cat.file("fifo.epub"), "not a regular file"},
        {cat.file("Notes.txt"), "not a book file"},
        {cat.file("Refused.epub"), "refused by the catalogue: refused"},
    };
    EXPECT_EQ(state.NotStoredFiles(), expected);
    EXPECT_EQ(rec.notStored, expected);
    EXPECT_EQ(state.notStored.load(), 8);
    EXPECT_EQ(state.notRead.load(), 7);
    EXPECT_EQ(state.alreadyHeld.load(), 1);
    // Processed: the file we may not read, like the one that is no book; the missing, empty,
    // folder, FIFO and empty-line positions are not.
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back(), (std::pair<std::int64_t, std::int64_t>{7, 12}));
    // The name holding a line feed is one book, found by the walk and stored as any other.
    EXPECT_EQ(state.stored.load(), 3);
    EXPECT_EQ(Strings(cat.db, "SELECT title FROM books ORDER BY id;"),
              (std::vector<std::string>{"good", "line\nfeed", "ok"}));
  }
  ::chmod(cat.file("Lib/locked").c_str(), 0755);
}

TEST(ImportNotStored, ListKeepsTheFirstThousandAndCountsThemAll) {
  Catalogue cat;
  std::string batch;
  for (int i = 0; i < 1005; ++i) batch += (i ? "\n" : "") + cat.file(std::to_string(i) + ".pdf");
  Recorder rec;
  ImportState state;
  RunBatch(cat.db, batch, rec, {}, &state);
  const std::vector<PassedOver> named = state.NotStoredFiles();
  ASSERT_EQ(named.size(), ImportState::kNamedNotStored);
  EXPECT_EQ(named.back().path, cat.file("999.pdf"));
  EXPECT_EQ(state.notStored.load(), 1005);
  EXPECT_EQ(rec.notStored.size(), 1005u);  // the reporter hears of every one
}

TEST(FolderImport, WalkNamesFoldersItCannotReadAndKeepsNamesHoldingALineFeed) {
  TempDir dir;
  test::PermissionChecksApply checks;
  if (!checks.active()) GTEST_SKIP() << "file permissions cannot be made to apply here";
  const std::string root = dir.file("Lib");
  for (const char* name : {"a\nb.epub", "shut/deep/x.epub", "Sub\nFolder/y.cbz", "z.mobi"}) {
    WriteFile(root + "/" + name, "x");
  }
  ::chmod((root + "/shut").c_str(), 0);
  const FolderContents found = WalkBookFolder(root);
  EXPECT_EQ(found.books, (std::vector<std::string>{root + "/Sub\nFolder/y.cbz", root + "/a\nb.epub",
                                                   root + "/z.mobi"}));
  EXPECT_EQ(found.passedOver,
            (std::vector<PassedOver>{{root + "/shut", "folder not read: permission denied"}}));
  // The text form of a list cannot carry them.
  EXPECT_EQ(BookFilesUnder(root), (std::vector<std::string>{root + "/z.mobi"}));
  const ExpandedList list = ExpandFolderList({"  " + root + " ", dir.file("x\ny.epub")});
  EXPECT_TRUE(list.expanded);
  EXPECT_EQ(list.paths, (std::vector<std::string>{root + "/Sub\nFolder/y.cbz", root + "/a\nb.epub",
                                                  root + "/z.mobi", dir.file("x\ny.epub")}));
  EXPECT_EQ(list.passedOver, found.passedOver);
  EXPECT_EQ(OneLinePath("a\nb\rc"), "a\\nb\\rc");
  ::chmod((root + "/shut").c_str(), 0755);
}

// quillery-cli as an ordinary user: as root every permission check passes, so the command is
// run as the unprivileged user "nobody" (setpriv) in a folder that user may write.
CliResult RunCliAsUser(const TempDir& dir, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return RunCli(dir, args);
  std::vector<std::string> all = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  QUILLERY_CLI};
  all.insert(all.end(), args.begin(), args.end());
  return test::RunProcess(dir, all);
}

TEST(CliImport, ClosingLineSaysWhatBecameOfEachFileAndUnreadFilesAreNamed) {
  TempDir dir;
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running as root without setpriv: no ordinary user to meet permissions";
  }
  ::chmod(dir.path().c_str(), 0777);  // the ordinary user writes the catalogue here
  const std::string db = dir.file("c.db");
  for (const char* name : {"a.epub", "b.pdf", "c.cbz", "locked.epub", "Notes.txt", "Lib/one.epub",
                           "Lib/two\nlines.epub", "Lib/shut/three.epub"}) {
    WriteFile(dir.file(name), name);  // other bytes each: no file is another's copy
  }
  ::chmod(dir.file("locked.epub").c_str(), 0);
  ::chmod(dir.file("Lib/shut").c_str(), 0);

  // All stored.
  CliResult r = RunCliAsUser(dir, {"--db", db, "import", dir.file("a.epub"), dir.file("b.pdf")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nStored 2 of 2 Books; 0 already in the catalogue; 0 not read\n"))
      << r.err;

  // A duplicate, a file the user may not read, one that is no book, one that is gone.
  r = RunCliAsUser(dir, {"--db", db, "import", dir.file("a.epub"), dir.file("locked.epub"),
                         dir.file("Notes.txt"), dir.file("gone.epub"), dir.file("c.cbz")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "Processing 5 file(s)...\n"
            "Imported 1 of 5 Books\n" +
                dir.file("locked.epub") +
                ": permission denied\n"
                "Imported 2 of 5 Books\n" +  // processed, like a file that is no book
                dir.file("Notes.txt") +
                ": not a book file\n"
                "Imported 3 of 5 Books\n" +
                dir.file("gone.epub") +
                ": not found\n"  // not processed: not there
                "Imported 4 of 5 Books\n"
                "Stored 1 of 5 Books; 1 already in the catalogue; 3 not read\n");

  // A folder: the name with a line feed is imported, the folder the user may not read is named.
  r = RunCliAsUser(dir, {"--db", db, "import", dir.file("Lib")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Processing 2 file(s)...\n" + dir.file("Lib/shut") +
                       ": folder not read: permission denied\n"
                       "Imported 1 of 2 Books\nImported 2 of 2 Books\n"
                       "Stored 2 of 3 Books; 0 already in the catalogue; 1 not read\n");
  // An argument holding a line feed is one path, and a folder with nothing readable says so.
  WriteFile(dir.file("arg\nname.epub"), "arg\nname.epub");
  r = RunCliAsUser(dir, {"--db", db, "import", dir.file("arg\nname.epub")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunCliAsUser(dir, {"--db", db, "import", dir.file("Lib/shut")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Processing 0 file(s)...\n" + dir.file("Lib/shut") +
                       ": folder not read: permission denied\n"
                       "Stored 0 of 1 Books; 0 already in the catalogue; 1 not read\n");
  {
    CatalogDatabase catalogue(db);
    ASSERT_TRUE(catalogue.open());
    EXPECT_EQ(Strings(catalogue, "SELECT title FROM books ORDER BY id;"),
              (std::vector<std::string>{"a", "b", "c", "one", "two\nlines", "arg\nname"}));
  }
  ::chmod(dir.file("Lib/shut").c_str(), 0755);
}

}  // namespace
}  // namespace quillery
