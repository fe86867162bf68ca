// SPDX-License-Identifier: GPL-3.0-or-later
// Where each book's file is: the record the import writes beside the book, the rules that hold
// a file already in the catalogue, the check that finds moved and missing files, and the folders
// remembered for rescans. Real files and catalogues in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/book_file_tables.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "import/book_files.h"
#include "import/import_file.h"
#include "import/import_worker.h"
#include "import_fixture.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using test::Catalogue;
using test::Scalar;
using test::Strings;
using test::TempDir;
using test::WriteFile;

class Recorder : public ImportReporter {
 public:
  void Progress(std::int64_t, std::int64_t) override {}
  void Finished() override {}
  void ShowError(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_);
    errors.push_back(title + " " + text);
  }
  std::vector<std::string> errors;

 private:
  std::mutex m_;
};

std::int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void SetMtime(const std::string& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

ImportOutcome Import(CatalogDatabase& db, const std::string& path, Recorder& rec) {
  return ImportFile(db, path, rec);
}

// The file `name` of the catalogue's folder written with these bytes, then imported.
ImportOutcome ImportWritten(Catalogue& cat, const std::string& name, const std::string& bytes,
                            Recorder& rec) {
  WriteFile(cat.file(name), bytes);
  return Import(cat.db, cat.file(name), rec);
}

void RunBatch(CatalogDatabase& db, const std::string& batch, ImportState& state, Recorder& rec,
              int readThreads) {
  std::recursive_mutex importLock;
  ImportWorkerHooks hooks;
  hooks.readThreads = readThreads;
  {
    std::lock_guard<std::recursive_mutex> lock(importLock);
    ASSERT_TRUE(StartImportWorker(state, db, batch, importLock, rec, hooks));
  }
  WaitImportWorker(state);
}

// ---------------------------------------------------------------------------------------------
// The tables

TEST(BookFileTables, NewAndOlderCataloguesGetThemBesideAnUntouchedBooksTable) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    // A catalogue from before the records: the table and one book, nothing else.
    ASSERT_NO_FATAL_FAILURE(test::RawExec(
        path, std::string(kCreateBooksTable) +
                  "INSERT INTO books(type,title,author) VALUES ('epub','Emma','A');"));
  }
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_TRUE(HaveBookFileTables(db));
  EXPECT_EQ(Strings(db,
                    "SELECT type || ':' || name FROM sqlite_master WHERE tbl_name IN "
                    "('book_files', 'import_folders') OR name = 'book_files_forget' "
                    "ORDER BY name;"),
            (std::vector<std::string>{"table:book_files", "trigger:book_files_forget",
                                      "index:idx_book_files_path", "index:idx_book_files_size_hash",
                                      "table:import_folders",
                                      "index:sqlite_autoindex_import_folders_1"}));
  EXPECT_EQ(Strings(db, "SELECT sql || ';' FROM sqlite_master WHERE name = 'books';"),
            std::vector<std::string>{kCreateBooksTable});
  EXPECT_EQ(Strings(db, "SELECT title FROM books;"), std::vector<std::string>{"Emma"});
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM book_files;"), 0);
  EXPECT_FALSE(ReadBookFile(db, 1).has_value());
}

// ---------------------------------------------------------------------------------------------
// Writing the record with the book

TEST(BookFileRecord, WrittenWithTheBookOrNotAtAll) {
  Catalogue cat;
  const std::string dune = cat.file("Dune.epub");
  WriteFile(dune, "the spice must flow");
  Recorder rec;
  ASSERT_EQ(Import(cat.db, dune, rec), ImportOutcome::Inserted);
  const std::optional<BookFileRecord> record = ReadBookFile(cat.db, 1);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->path, dune);
  EXPECT_EQ(record->size, 19);
  EXPECT_EQ(record->modifiedNs, MtimeNs(dune));
  EXPECT_EQ(record->hash, ContentHash("the spice must flow"));
  EXPECT_EQ(record->hash.size(), 32u);

  // When the record cannot be written, neither is the book; the batch's next file goes in.
  ASSERT_TRUE(
      cat.db.execute("CREATE TEMP TRIGGER refuse_record BEFORE INSERT ON book_files WHEN "
                     "NEW.hash = '" +
                     ContentHash("refused") +
                     "' BEGIN "
                     "SELECT RAISE(ABORT, 'no room for the record'); END;"));
  WriteFile(cat.file("Refused.epub"), "refused");
  WriteFile(cat.file("Later.epub"), "later");
  ImportState state;
  RunBatch(cat.db, cat.file("Refused.epub") + "\n" + cat.file("Later.epub"), state, rec, 2);
  EXPECT_EQ(rec.errors,
            std::vector<std::string>{"Error! Database insert failed: no room for the record\n"});
  EXPECT_EQ(Strings(cat.db, "SELECT title FROM books ORDER BY id;"),
            (std::vector<std::string>{"Dune", "Later"}));
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM book_files;"), 2);
  EXPECT_EQ(state.stored.load(), 1);
  EXPECT_EQ(state.notStored.load(), 1);
  EXPECT_NE(sqlite3_get_autocommit(cat.db.handle()), 0);
}

// ---------------------------------------------------------------------------------------------
// Which files the catalogue already holds

TEST(BookFileRecord, HeldFilesAndTheLocationsTheyFillIn) {
  Catalogue cat;
  Recorder rec;
  ASSERT_EQ(ImportWritten(cat, "lib/Dune.epub", "dune bytes", rec), ImportOutcome::Inserted);
  const std::string dune = cat.file("lib/Dune.epub");

  // The user renames the book: the same bytes, here or copied elsewhere, are still that book.
  ASSERT_TRUE(cat.db.execute("UPDATE books SET title = 'Dune (1965)', author = 'Herbert';"));
  EXPECT_EQ(Import(cat.db, dune, rec), ImportOutcome::Duplicate);
  EXPECT_EQ(ImportWritten(cat, "copy/Renamed.epub", "dune bytes", rec), ImportOutcome::Duplicate);
  EXPECT_EQ(ReadBookFile(cat.db, 1)->path, dune);  // the original is still there

  // Moved away: the book's record follows the file.
  fs::create_directories(cat.file("moved"));
  fs::rename(dune, cat.file("moved/Dune.epub"));
  fs::remove(cat.file("copy/Renamed.epub"));
  EXPECT_EQ(Import(cat.db, cat.file("moved/Dune.epub"), rec), ImportOutcome::Located);
  EXPECT_EQ(ReadBookFile(cat.db, 1)->path, cat.file("moved/Dune.epub"));

  // A book from before the records (same title, author and type as the file gives) gets the
  // file it was found by.
  ASSERT_TRUE(
      cat.db.execute("INSERT INTO books(type,title,author) VALUES ('epub','Emma','Unknown');"));
  const std::int64_t emma = 2;
  EXPECT_EQ(ImportWritten(cat, "lib/Emma.epub", "emma, first edition", rec),
            ImportOutcome::Located);
  EXPECT_EQ(ReadBookFile(cat.db, emma)->hash, ContentHash("emma, first edition"));

  // Another file of the same title while the recorded one is there: a duplicate as before,
  // and the record stays.
  EXPECT_EQ(ImportWritten(cat, "other/Emma.epub", "emma, second edition", rec),
            ImportOutcome::Duplicate);
  EXPECT_EQ(ReadBookFile(cat.db, emma)->path, cat.file("lib/Emma.epub"));

  // The recorded file itself rewritten: held, and its record brought up to date.
  WriteFile(cat.file("lib/Emma.epub"), "emma, revised");
  SetMtime(cat.file("lib/Emma.epub"), 1700000000);
  EXPECT_EQ(Import(cat.db, cat.file("lib/Emma.epub"), rec), ImportOutcome::Duplicate);
  EXPECT_EQ(ReadBookFile(cat.db, emma)->hash, ContentHash("emma, revised"));
  EXPECT_EQ(ReadBookFile(cat.db, emma)->modifiedNs, 1700000000LL * 1000000000);

  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM books;"), 2);
  EXPECT_TRUE(rec.errors.empty());
}

// A file recorded unchanged is held without being read; anything else about it is read afresh.
TEST(BookFileRecord, UnchangedRecordedFileIsNotReadAgain) {
  Catalogue cat;
  Recorder rec;
  ASSERT_EQ(ImportWritten(cat, "Dune.epub", "dune bytes", rec), ImportOutcome::Inserted);
  const std::string path = cat.file("Dune.epub");
  EXPECT_TRUE(RecordedUnchanged(cat.db, path));

  PreparedBook skipped = PrepareBookFor(cat.db, path);
  EXPECT_TRUE(skipped.isBook);
  EXPECT_TRUE(skipped.recordedUnchanged);
  EXPECT_TRUE(skipped.book.title.empty());  // never read
  EXPECT_FALSE(skipped.file.has_value());

  // Deleted between the reading thread's look and the writer's: read and stored after all.
  ASSERT_TRUE(cat.db.execute("DELETE FROM books;"));
  EXPECT_EQ(StorePreparedBook(cat.db, path, skipped, rec), ImportOutcome::Inserted);
  EXPECT_EQ(Strings(cat.db, "SELECT title FROM books;"), std::vector<std::string>{"Dune"});

  // The same size but another modification time: read (and held by its content).
  SetMtime(path, 1600000000);
  EXPECT_FALSE(RecordedUnchanged(cat.db, path));
  const PreparedBook read = PrepareBookFor(cat.db, path);
  EXPECT_FALSE(read.recordedUnchanged);
  EXPECT_EQ(read.book.type, "epub");
  ASSERT_TRUE(read.file.has_value());
  EXPECT_EQ(read.file->modifiedNs, 1600000000LL * 1000000000);
  EXPECT_FALSE(PrepareBookFor(cat.db, cat.file("notes.txt")).isBook);
}

// What a batch counts: new books stored, held ones (located or not) and files not read.
TEST(BookFileRecord, BatchCountsEachOutcomeOnce) {
  Catalogue cat;
  Recorder rec;
  WriteFile(cat.file("lib/Held.epub"), "held");
  WriteFile(cat.file("lib/Moved.epub"), "moved");
  ASSERT_EQ(Import(cat.db, cat.file("lib/Held.epub"), rec), ImportOutcome::Inserted);
  ASSERT_EQ(Import(cat.db, cat.file("lib/Moved.epub"), rec), ImportOutcome::Inserted);
  ASSERT_TRUE(cat.db.execute(
      "INSERT INTO books(type,title,author) VALUES ('pdf','Unrecorded','Unknown');"));
  fs::create_directories(cat.file("new"));
  fs::rename(cat.file("lib/Moved.epub"), cat.file("new/Moved.epub"));
  WriteFile(cat.file("new/Unrecorded.pdf"), "unrecorded");
  WriteFile(cat.file("new/Fresh.cbz"), "fresh");
  WriteFile(cat.file("new/Notes.txt"), "notes");
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ImportState state;
    RunBatch(cat.db, cat.file("lib") + "\n" + cat.file("new") + "\n" + cat.file("new/Notes.txt"),
             state, rec, threads);
    if (threads == 1) {
      EXPECT_EQ(state.stored.load(), 1);       // Fresh
      EXPECT_EQ(state.alreadyHeld.load(), 3);  // Held; Moved and Unrecorded, located
      EXPECT_EQ(state.located.load(), 2);
    } else {
      EXPECT_EQ(state.stored.load(), 0);
      EXPECT_EQ(state.alreadyHeld.load(), 4);  // all recorded now, none read
      EXPECT_EQ(state.located.load(), 0);
    }
    EXPECT_EQ(state.notStored.load(), 1);  // Notes.txt
  }
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM books;"), 4);
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM book_files;"), 4);
  EXPECT_EQ(ReadBookFile(cat.db, 2)->path, cat.file("new/Moved.epub"));
  EXPECT_EQ(ReadBookFile(cat.db, 3)->path, cat.file("new/Unrecorded.pdf"));
  EXPECT_TRUE(rec.errors.empty());
}

// ---------------------------------------------------------------------------------------------
// Deleting

TEST(BookFileRecord, DeletedByAnyProgramOrEmptiedGoesWithTheBook) {
  Catalogue cat;
  Recorder rec;
  for (const char* name : {"a.epub", "b.epub", "c.epub"}) {
    ASSERT_EQ(ImportWritten(cat, name, name, rec), ImportOutcome::Inserted);
  }
  ASSERT_TRUE(RememberImportFolders(cat.db, {cat.file("a.epub")}));
  {
    // Another program, knowing nothing of the records.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(cat.db.path().c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    ASSERT_EQ(sqlite3_exec(raw, "DELETE FROM books WHERE id = 2;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  EXPECT_EQ(Strings(cat.db, "SELECT book_id FROM book_files ORDER BY book_id;"),
            (std::vector<std::string>{"1", "3"}));

  ASSERT_TRUE(DeleteAllBooksAndDerivedData(cat.db));
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM book_files;"), 0);
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM import_folders;"), 0);
  // The trigger is back for the books imported next.
  ASSERT_EQ(Import(cat.db, cat.file("a.epub"), rec), ImportOutcome::Inserted);
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM book_files;"), 1);
  ASSERT_TRUE(cat.db.execute("DELETE FROM books;"));
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM book_files;"), 0);
}

// ---------------------------------------------------------------------------------------------
// The check

TEST(BookFileCheck, FindsChangedAndMissingFilesAndRelinksMovedOnes) {
  Catalogue cat;
  Recorder rec;
  const char* names[] = {"Same.epub",    "Touched.epub",     "Grown.epub", "Gone.epub",
                         "ToGiven.epub", "ToRemembered.pdf", "Twin.epub"};
  for (const char* name : names) {
    ASSERT_EQ(
        ImportWritten(cat, std::string("lib/") + name, std::string("content of ") + name, rec),
        ImportOutcome::Inserted);
  }
  ASSERT_TRUE(cat.db.execute(
      "INSERT INTO books(type,title,author) VALUES ('epub','Never Recorded','Unknown');"));
  SetMtime(cat.file("lib/Touched.epub"), 1500000000);
  fs::remove(cat.file("lib/Gone.epub"));
  // A file of the same size but other bytes is no match.
  WriteFile(cat.file("given/decoy/Other.epub"), "content of Gone.xxxx");
  fs::create_directories(cat.file("given/deep"));
  fs::rename(cat.file("lib/ToGiven.epub"), cat.file("given/deep/ToGiven.epub"));
  fs::create_directories(cat.file("remembered/sub"));
  fs::rename(cat.file("lib/ToRemembered.pdf"), cat.file("remembered/sub/Renamed.pdf"));
  ASSERT_TRUE(RememberImportFolders(cat.db, {cat.file("remembered")}));
  // The twin's bytes now sit at the path another book's record holds: that file is the other
  // book's (changed), never taken for the twin's.
  fs::remove(cat.file("lib/Twin.epub"));
  WriteFile(cat.file("lib/Grown.epub"), "content of Twin.epub");

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const std::atomic<bool> cancel{false};
  const BookFileCheckResult r = CheckBookFiles(
      cat.db, {cat.file("given"), cat.file("nowhere"), cat.file("lib")},
      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); }, cancel);
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(r.missing, 2);
  EXPECT_EQ(r.relinked, 2);
  EXPECT_EQ(r.withoutRecord, 1);
  ASSERT_EQ(r.entries.size(), 6u);
  const BookFileState expected[] = {BookFileState::Changed,  BookFileState::Changed,
                                    BookFileState::Missing,  BookFileState::Relinked,
                                    BookFileState::Relinked, BookFileState::Missing};
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    EXPECT_EQ(r.entries[i].bookId, static_cast<std::int64_t>(i) + 2) << i;
    EXPECT_EQ(r.entries[i].state, expected[i]) << i;
  }
  EXPECT_EQ(r.entries[0].title, "Touched");
  EXPECT_EQ(r.entries[2].path, cat.file("lib/Gone.epub"));
  EXPECT_EQ(r.entries[3].path, cat.file("given/deep/ToGiven.epub"));
  EXPECT_EQ(r.entries[3].oldPath, cat.file("lib/ToGiven.epub"));
  EXPECT_EQ(r.entries[4].path, cat.file("remembered/sub/Renamed.pdf"));
  EXPECT_EQ(ReadBookFile(cat.db, 5)->path, cat.file("given/deep/ToGiven.epub"));
  EXPECT_EQ(ReadBookFile(cat.db, 6)->modifiedNs, MtimeNs(cat.file("remembered/sub/Renamed.pdf")));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (std::pair<std::int64_t, std::int64_t>{0, 7}));
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{7, 7}));
  // Nothing is ever deleted by the check.
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM books;"), 8);
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM book_files;"), 7);

  // Again: the relinked ones are found where they are now; stopped at once, nothing is counted.
  const BookFileCheckResult again = CheckBookFiles(cat.db, {}, nullptr, cancel);
  EXPECT_EQ(again.found, 3);
  EXPECT_EQ(again.missing, 2);
  const std::atomic<bool> stop{true};
  const BookFileCheckResult stopped = CheckBookFiles(cat.db, {cat.file("given")}, nullptr, stop);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.found + stopped.changed + stopped.missing + stopped.relinked, 0);
}

// ---------------------------------------------------------------------------------------------
// A catalogue without the tables (one from before them, opened only to be read)

TEST(BookFileTables, AbsentTablesReadAsNoRecord) {
  Catalogue cat;
  Recorder rec;
  ASSERT_EQ(ImportWritten(cat, "lib/Dune.epub", "dune", rec), ImportOutcome::Inserted);
  ASSERT_TRUE(
      cat.db.execute("DROP TRIGGER book_files_forget; DROP TABLE book_files; "
                     "DROP TABLE import_folders;"));
  EXPECT_FALSE(HaveBookFileTables(cat.db));
  EXPECT_FALSE(ReadBookFile(cat.db, 1).has_value());
  EXPECT_FALSE(RecordedUnchanged(cat.db, cat.file("lib/Dune.epub")));
  EXPECT_TRUE(RememberedFolders(cat.db).empty());
  EXPECT_TRUE(RescanList(cat.db).empty());
  const BookFileCheckResult r = CheckBookFiles(cat.db, {}, nullptr, std::atomic<bool>{false});
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_EQ(r.withoutRecord, 1);
  EXPECT_EQ(r.found + r.changed + r.missing + r.relinked, 0);
  // Imports still work, without records; the same file is a duplicate by its title.
  EXPECT_EQ(Import(cat.db, cat.file("lib/Dune.epub"), rec), ImportOutcome::Duplicate);
  EXPECT_EQ(ImportWritten(cat, "lib/Emma.epub", "emma", rec), ImportOutcome::Inserted);
  EXPECT_TRUE(rec.errors.empty());
  // The next opening by a writer makes them again.
  cat.db.close();
  ASSERT_TRUE(cat.db.open());
  EXPECT_TRUE(HaveBookFileTables(cat.db));
  EXPECT_EQ(Import(cat.db, cat.file("lib/Emma.epub"), rec), ImportOutcome::Located);
}

// ---------------------------------------------------------------------------------------------
// Names that are not UTF-8

TEST(BookFileRecord, NamesThatAreNotUtf8KeepEveryByte) {
  Catalogue cat;
  Recorder rec;
  const std::string folder = cat.file("D\xFCrer");  // Latin-1
  const std::string book = folder + "/Caf\xE9 \xFF\xFE.epub";
  WriteFile(book, "not utf-8");
  ImportState state;
  RunBatch(cat.db, folder, state, rec, 2);
  EXPECT_EQ(state.stored.load(), 1);
  ASSERT_TRUE(ReadBookFile(cat.db, 1).has_value());
  EXPECT_EQ(ReadBookFile(cat.db, 1)->path, book);
  EXPECT_EQ(RememberedFolders(cat.db), std::vector<std::string>{folder});
  EXPECT_EQ(RescanList(cat.db), std::vector<std::string>{folder});
  EXPECT_TRUE(RecordedUnchanged(cat.db, book));

  const std::string moved = cat.file("\x80\x81/\xC0.epub");
  fs::create_directories(cat.file("\x80\x81"));
  fs::rename(book, moved);
  const BookFileCheckResult r =
      CheckBookFiles(cat.db, {cat.file("\x80\x81")}, nullptr, std::atomic<bool>{false});
  EXPECT_EQ(r.relinked, 1);
  EXPECT_EQ(ReadBookFile(cat.db, 1)->path, moved);
}

// ---------------------------------------------------------------------------------------------
// Remembered folders

TEST(ImportFolders, NewestFirstAtMostTwentyAndRescannedInOrder) {
  Catalogue cat;
  for (int i = 0; i < 25; ++i) fs::create_directories(cat.file("f" + std::to_string(i)));
  WriteFile(cat.file("f3/book.epub"), "b");
  // A file stands for its folder; a missing path and an empty one for nothing; the first path
  // of a list is the newest.
  ASSERT_TRUE(RememberImportFolders(
      cat.db, {cat.file("f1"), "", cat.file("missing"), cat.file("f3/book.epub"),
               "  " + cat.file("f2/") + "  ", cat.file("f1")}));
  EXPECT_EQ(RememberedFolders(cat.db),
            (std::vector<std::string>{cat.file("f1"), cat.file("f3"), cat.file("f2")}));
  EXPECT_EQ(RescanList(cat.db),
            (std::vector<std::string>{cat.file("f1"), cat.file("f3"), cat.file("f2")}));
  // Rescanning (the same list again) keeps the order.
  ASSERT_TRUE(RememberImportFolders(cat.db, RescanList(cat.db)));
  EXPECT_EQ(RememberedFolders(cat.db),
            (std::vector<std::string>{cat.file("f1"), cat.file("f3"), cat.file("f2")}));

  for (int i = 4; i < 25; ++i)
    ASSERT_TRUE(RememberImportFolders(cat.db, {cat.file("f" + std::to_string(i))}));
  const std::vector<std::string> folders = RememberedFolders(cat.db);
  ASSERT_EQ(folders.size(), 20u);
  EXPECT_EQ(folders.front(), cat.file("f24"));
  EXPECT_EQ(folders.back(), cat.file("f5"));  // f1 to f4 fell out
  EXPECT_EQ(Scalar(cat.db, "SELECT COUNT(*) FROM import_folders;"), 20);

  // A folder no longer there is passed over by the rescan but still remembered.
  fs::remove_all(cat.file("f24"));
  EXPECT_EQ(RescanList(cat.db).front(), cat.file("f23"));
  EXPECT_EQ(RememberedFolders(cat.db).front(), cat.file("f24"));
}

// ---------------------------------------------------------------------------------------------
// Identity and paths

TEST(BookFileIdentity, HashSizeTimeAndThePathAsRecorded) {
  EXPECT_EQ(ContentHash(""), "99aa06d3014798d86001c324468d497f");  // the published test value
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  WriteFile(dir.file("big.pdf"), big);
  const std::optional<FileIdentity> id = IdentifyFile(dir.file("big.pdf"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(id->hash, ContentHash(big));
  EXPECT_EQ(id->modifiedNs, MtimeNs(dir.file("big.pdf")));
  WriteFile(dir.file("empty.epub"), "");
  EXPECT_EQ(IdentifyFile(dir.file("empty.epub"))->hash, ContentHash(""));
  EXPECT_FALSE(IdentifyFile(dir.file("nowhere.epub")).has_value());
  EXPECT_FALSE(IdentifyFile(dir.path().string()).has_value());
  ASSERT_EQ(::mkfifo(dir.file("fifo.epub").c_str(), 0600), 0);
  EXPECT_FALSE(IdentifyFile(dir.file("fifo.epub")).has_value());  // and does not block

  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string given, recorded;
  };
  const Case cases[] = {
      {"/a/b.epub", "/a/b.epub"},
      {"/a//b/./c.epub", "/a/b/c.epub"},
      {"/a/b/", "/a/b"},
      {"/a/.", "/a"},
      {"/", "/"},
      {"/a/../b.epub", "/a/../b.epub"},  // a link may stand before ".."
      {"/a/.hidden", "/a/.hidden"},
      {"b.epub", cwd + "/b.epub"},
      {"./x/b.epub", cwd + "/x/b.epub"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordedPath(c.given), c.recorded) << c.given;
}

}  // namespace
}  // namespace quillery
