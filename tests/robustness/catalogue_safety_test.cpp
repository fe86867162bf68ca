// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli as a process against catalogues in trouble: a disk that fills during an import,
// other programs holding the file open, two imports at once. What the user is told (exit
// status, messages) must match what is actually in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"
#include "import/import_worker.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_support.h"

// POSIX leaves this declaration to the program; posix_spawn takes it so that the child inherits
// the test's environment.
extern char** environ;

namespace quillery {
namespace {

using test::TempDir;
using test::WriteFile;

using CliRun = test::ProcessResult;

pid_t SpawnCli(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args,
               const std::string& input) {
  const std::string in = dir.file(tag + ".in");
  WriteFile(in, input);
  std::vector<std::string> all = {QUILLERY_CLI};
  all.insert(all.end(), args.begin(), args.end());
  return test::StartProcess(all, in, dir.file(tag + ".out"), dir.file(tag + ".err"));
}

CliRun Finish(const TempDir& dir, const std::string& tag, pid_t pid) {
  return test::FinishProcess(pid, dir.file(tag + ".out"), dir.file(tag + ".err"));
}

CliRun Cli(const TempDir& dir, const std::vector<std::string>& args,
           const std::string& input = "") {
  // Every call reuses the tag "cli" and so overwrites the files of the call before; the result
  // holds its own copies of the texts. For overlapping runs use SpawnCli with separate tags.
  return Finish(dir, "cli", SpawnCli(dir, "cli", args, input));
}

// The command (its name first) on the catalogue `db`.
CliRun CliOn(const TempDir& dir, const std::string& db, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--db", db};
  args.insert(args.end(), command.begin(), command.end());
  return Cli(dir, args);
}

// EPUBs with distinct titles and a few KiB of description each, so that a small disk fills.
std::string WriteBooks(const TempDir& dir, const std::string& prefix, int count,
                       std::size_t descriptionBytes = 64) {
  std::mt19937 random(7);
  std::string list;
  for (int i = 0; i < count; ++i) {
    std::string description;
    while (description.size() < descriptionBytes) {
      description += "word" + std::to_string(random() % 100000) + " ";
    }
    const std::string title = prefix + " " + std::to_string(i);
    const std::string opf =
        "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
        title + "</dc:title><dc:creator>Ann Author</dc:creator><dc:description>" + description +
        "</dc:description></metadata></package>";
    const std::string path = dir.file(prefix + std::to_string(i) + ".epub");
    test::WriteZip(path, {{"mimetype", "application/epub+zip"},
                          {"META-INF/container.xml",
                           "<?xml version=\"1.0\"?><container><rootfiles><rootfile "
                           "full-path=\"content.opf\"/></rootfiles></container>"},
                          {"content.opf", opf}});
    list += path + "\n";
  }
  return list;
}

// Rows of the catalogue read with SQLite alone (read-only), as another program would.
long long RowCount(const std::string& path, const std::string& where = "") {
  return test::RawScalar(path, "SELECT COUNT(*) FROM books" + where + ";");
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An empty catalogue, as the app's first start leaves it (the command line's readers create none).
void NewCatalogue(const std::string& path) {
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  db.close();
}

// A small tmpfs of our own, for a disk that fills; only root may mount one.
class SmallDisk {
 public:
  // A failed mount is not an error here; it is only remembered, and the tests ask mounted() and
  // skip themselves.
  SmallDisk(const TempDir& dir, const char* size) : path_(dir.file("disk")) {
    std::filesystem::create_directories(path_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open on it.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // An empty name gives the mount point itself with a slash at its end, which the tests use to
  // remount the disk.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// ---------------------------------------------------------------------------------------------
// A disk that fills during the batch

TEST(CatalogueSafety, FullDiskStopsTheBatchOnceAndReportsWhatIsStored) {
  TempDir dir;
  SmallDisk disk(dir, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root; full disk not tried";
  const std::string db = disk.file("c.db");
  NewCatalogue(db);

  const std::string list = WriteBooks(dir, "Filler", 300, 4000);
  CliRun r = Cli(dir, {"--db", db, "import", "-"}, list);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Occurrences(r.err, "Error! "), 1u) << r.err;
  EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << r.err;

  // The count reported is the count stored, and what was committed before the failure stays.
  const long long rows = RowCount(db);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 300);
  // Each book left out is named once, as never read (after the stop) or lost with the
  // refused commit, and the closing line adds them up.
  std::smatch closing;
  ASSERT_TRUE(std::regex_search(
      r.err, closing,
      std::regex("\nStored ([0-9]+) of 300 Books; 0 already in the catalogue; ([0-9]+) not read"
                 "(; ([0-9]+) not stored)?\n$")))
      << r.err;
  EXPECT_EQ(std::stoll(closing[1]), rows);
  const long long notRead = std::stoll(closing[2]);
  const long long lost = closing[4].matched ? std::stoll(closing[4]) : 0;
  EXPECT_EQ(notRead + lost, 300 - rows);
  EXPECT_EQ(static_cast<long long>(Occurrences(r.err, ".epub: not read: ")), notRead);
  EXPECT_EQ(static_cast<long long>(Occurrences(r.err, ".epub: lost: ")), lost);

  // Once there is room again, the same batch stores the rest.
  ASSERT_EQ(::mount("tmpfs", disk.file("").c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
  r = Cli(dir, {"--db", db, "import", "-"}, list);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RowCount(db), 300);
}

// ---------------------------------------------------------------------------------------------
// Other programs on the same file

TEST(CatalogueSafety, ImportStoresEveryBookWhileAnotherProgramReads) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  NewCatalogue(db);

  // This test's process is the other program: a reader in the middle of a read transaction.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM books;", nullptr, nullptr, nullptr),
            SQLITE_OK);

  const CliRun r = Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Shared", 20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Error!"), std::string::npos) << r.err;
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(RowCount(db), 20);
}

// The app's own connection after an import of its own: it must not keep the file locked.
TEST(CatalogueSafety, ConnectionThatImportedLeavesTheFileOpenToOthers) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  CatalogDatabase app(db);
  ASSERT_TRUE(app.open());
  // Ignores progress, but turns any error the import reports into a test failure.
  struct Quiet : ImportReporter {
    void Progress(std::int64_t, std::int64_t) override {}
    void Finished() override {}
    void ShowError(const std::string&, const std::string& text) override { ADD_FAILURE() << text; }
  } quiet;
  ImportState state;
  std::recursive_mutex lock;
  std::string first = WriteBooks(dir, "First", 1);
  // Drops the newline that WriteBooks puts after the last path, leaving exactly one path.
  first.pop_back();
  ImportWorker(app, first, state, lock, quiet);
  ASSERT_EQ(state.stored.load(), 1);

  // The app's connection is still open here; it is closed only after the count, which must be its
  // own 1 book plus these 5.
  const CliRun r = Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Second", 5));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RowCount(db), 6);
  app.close();
}

TEST(CatalogueSafety, TwoImportsAtOnceBothStoreEveryBook) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  NewCatalogue(db);
  const std::string one = WriteBooks(dir, "Left", 60, 2000);
  const std::string two = WriteBooks(dir, "Right", 60, 2000);
  const pid_t a = SpawnCli(dir, "a", {"--db", db, "import", "-"}, one);
  const pid_t b = SpawnCli(dir, "b", {"--db", db, "import", "-"}, two);
  const CliRun ra = Finish(dir, "a", a);
  const CliRun rb = Finish(dir, "b", b);
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(RowCount(db, " WHERE title LIKE 'Left %'"), 60);
  EXPECT_EQ(RowCount(db, " WHERE title LIKE 'Right %'"), 60);
}

// ---------------------------------------------------------------------------------------------
// Damaged and unreadable catalogues

// A real catalogue of thirty books, closed (its log folded back into the file).
std::string MakeCatalogue(const TempDir& dir) {
  const std::string db = dir.file("c.db");
  const CliRun r = Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Kept", 30, 2000));
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns a string.
  EXPECT_EQ(r.status, 0) << r.err;
  return db;
}

void Overwrite(const std::string& path, long offset, const std::string& bytes) {
  // "r+b" changes bytes in place and keeps the rest of the file; a "w" mode would empty it first.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, offset, SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Where the books table's first page starts in the file.
long BooksRootOffset(const std::string& path) {
  sqlite3* db = nullptr;
  long offset = -1;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
                         "sqlite_master WHERE name='books';",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    // SQLite numbers pages from 1, so root page 5 with pages of 4096 bytes starts at (5 - 1) *
    // 4096 = 16384. The result stays -1 if the query fails.
    offset = static_cast<long>(sqlite3_column_int64(st, 0) - 1) * sqlite3_column_int(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return offset;
}

TEST(CatalogueSafety, DamagedHeaderIsReportedAndNothingIsWritten) {
  TempDir dir;
  const std::string db = MakeCatalogue(dir);
  Overwrite(db, 0, "Not a catalogue!");
  const std::string before = test::ReadFile(db);
  WriteFile(dir.file("new.epub"), "x");
  const std::vector<std::vector<std::string>> commands = {{"info"},
                                                          {"list"},
                                                          {"search", "Kept"},
                                                          {"import", dir.file("new.epub")},
                                                          {"backup", dir.file("copy.db")},
                                                          {"export-json", dir.file("out.json")}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    const CliRun r = CliOn(dir, db, command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The catalogue file " + db + " is damaged (file is not a database)."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Restore it from a backup"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Books: 0"), std::string::npos) << r.out;
    EXPECT_TRUE(test::ReadFile(db) == before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy.db")));
}

TEST(CatalogueSafety, DamagedPageStopsImportBackupAndListing) {
  TempDir dir;
  const std::string db = MakeCatalogue(dir);
  const long root = BooksRootOffset(db);
  ASSERT_GT(root, 0);
  Overwrite(db, root, std::string(64, '\xEE'));
  const std::string before = test::ReadFile(db);

  WriteFile(dir.file("new.epub"), "x");
  CliRun r = Cli(dir, {"--db", db, "import", dir.file("new.epub")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Occurrences(r.err, "Error! The catalogue file " + db + " is damaged"), 1u) << r.err;
  EXPECT_TRUE(test::ReadFile(db) == before) << "the import wrote into the damaged file";

  // The copy is checked before the backup is reported done; a damaged one is not left behind.
  r = Cli(dir, {"--db", db, "backup", dir.file("copy.db")});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("backup was created"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy.db")));

  // A reader that meets the damaged page says so (a listing reads the listing index, which is
  // whole; the export reads every row).
  r = Cli(dir, {"--db", db, "export-json", dir.file("out.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" is damaged (database disk image is malformed)"), std::string::npos)
      << r.err;
  EXPECT_TRUE(test::ReadFile(db) == before);
}

// A catalogue that cannot be written (a read-only disk, a full disk, a read-only file in a
// read-only folder) is opened for reading only: everything that reads works, every write fails
// saying why, and the file is left as it was.
TEST(CatalogueSafety, CatalogueThatCannotBeWrittenIsReadAndRefusesWrites) {
  enum class Why { ReadOnlyDisk, FullDisk, ReadOnlyFolder };
  for (const Why why : {Why::ReadOnlyDisk, Why::FullDisk, Why::ReadOnlyFolder}) {
    SCOPED_TRACE(static_cast<int>(why));
    TempDir dir;
    SmallDisk disk(dir, "4m");
    const bool root = ::geteuid() == 0;
    if (why != Why::ReadOnlyFolder && !disk.mounted()) {
      std::cout << "[ SKIPPED  ] a read-only or full disk needs root to mount a tmpfs\n";
      continue;
    }
    if (why == Why::ReadOnlyFolder && root) {
      std::cout << "[ SKIPPED  ] a read-only folder stops no write by root\n";
      continue;
    }
    const std::string folder = disk.mounted() ? disk.file("") : dir.file("");
    const std::string db = disk.mounted() ? disk.file("c.db") : dir.file("books/c.db");
    std::filesystem::create_directories(std::filesystem::path(db).parent_path());
    ASSERT_EQ(Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Here", 3)).status, 0);
    std::string reason;
    switch (why) {
      case Why::ReadOnlyDisk:
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
        reason = "its disk is read-only";
        break;
      case Why::FullDisk: {
        std::FILE* filler = std::fopen(disk.file("filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(65536, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        reason = "the disk is full";
        break;
      }
      case Why::ReadOnlyFolder:
        ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
        ASSERT_EQ(::chmod(std::filesystem::path(db).parent_path().c_str(), 0555), 0);
        reason = "the file is read-only";
        break;
    }
    const std::string before = test::ReadFile(db);

    CliRun r = Cli(dir, {"--db", db, "info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Books: 3\n"), std::string::npos) << r.out;
    r = Cli(dir, {"--db", db, "search", "Here"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Occurrences(r.out, "\n"), 3u) << r.out;
    r = Cli(dir, {"--db", db, "export-json", dir.file("out.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(test::ReadFile(dir.file("out.json"))).size(), 3u);
    r = Cli(dir, {"--db", db, "backup", dir.file("copy.db")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RowCount(dir.file("copy.db")), 3);
    r = Cli(dir, {"--db", db, "export-csv", dir.file("out.csv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Occurrences(test::ReadFile(dir.file("out.csv")), "Here"), 3u);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"}, {"show", "2"}, {"stats"}}) {
      r = CliOn(dir, db, command);
      EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err;
      EXPECT_NE(r.out.find("Here"), std::string::npos) << command[0] << ": " << r.out;
      EXPECT_EQ(r.err, "") << command[0];
    }

    // Writes fail, saying why.
    r = Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Other", 1));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot be written (" + reason + "); it is open for reading only"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the catalogue is open for reading only (" + reason + ")"),
              std::string::npos)
        << r.err;
    r = Cli(dir, {"--db", db, "delete", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(test::ReadFile(db) == before);

    // Writable again, the same catalogue takes the edit.
    if (why == Why::FullDisk) std::filesystem::remove(disk.file("filler"));
    if (why == Why::ReadOnlyDisk) {
      ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, nullptr), 0);
    }
    if (why == Why::ReadOnlyFolder) {
      ::chmod(std::filesystem::path(db).parent_path().c_str(), 0755);
      ::chmod(db.c_str(), 0644);
    }
    r = Cli(dir, {"--db", db, "delete", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RowCount(db), 2);
  }
}

// Commands that only read create no catalogue where there is none, and leave one as they found
// it: the file's bytes and time and its log, whether the catalogue is closed or open in the app.
TEST(CatalogueSafety, ReadersCreateNothingAndChangeNothing) {
  TempDir dir;
  const std::vector<std::vector<std::string>> readers = {{"info"},
                                                         {"show", "1"},
                                                         {"list"},
                                                         {"search", "Kept"},
                                                         {"stats"},
                                                         {"export-csv", dir.file("out.csv")},
                                                         {"export-json", dir.file("out.json")},
                                                         {"backup", dir.file("copy.db")}};
  namespace fs = std::filesystem;

  // Nothing there: named with --db, or the app's own catalogue in a data folder not yet made.
  const std::string missing = dir.file("missing.db");
  const std::string oldData = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  for (const auto& command : readers) {
    SCOPED_TRACE(command[0]);
    for (const bool named : {true, false}) {
      std::vector<std::string> args;
      if (named) args = {"--db", missing};
      args.insert(args.end(), command.begin(), command.end());
      const CliRun r = Cli(dir, args);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string where = named ? missing : dir.file("data") + "/Quillery/vel_qy_books.db";
      EXPECT_NE(r.err.find("no catalogue at " + where), std::string::npos) << r.err;
    }
  }
  // Nor do the writers that only change books.
  for (const auto& command :
       std::vector<std::vector<std::string>>{{"delete", "1"}, {"clear", "--yes"}}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"--db", missing};
    args.insert(args.end(), command.begin(), command.end());
    const CliRun r = Cli(dir, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Cannot open the database: no catalogue at " + missing + "\n");
    EXPECT_EQ(Cli(dir, command).status, 1);
  }
  if (oldData.empty())
    ::unsetenv("XDG_DATA_HOME");
  else
    ::setenv("XDG_DATA_HOME", oldData.c_str(), 1);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(missing + suffix)) << suffix;
  }
  EXPECT_FALSE(fs::exists(dir.file("data")));
  EXPECT_FALSE(fs::exists(dir.file("out.csv")) || fs::exists(dir.file("out.json")) ||
               fs::exists(dir.file("copy.db")));

  // A catalogue, closed, then open in another program with changes still in its log.
  const std::string db = MakeCatalogue(dir);
  std::unique_ptr<CatalogDatabase> app;
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open elsewhere" : "closed");
    if (open) {
      app = std::make_unique<CatalogDatabase>(db);
      ASSERT_TRUE(app->open());
      ASSERT_TRUE(
          app->execute("PRAGMA wal_autocheckpoint=0; UPDATE books SET title = 'Kept "
                       "again' WHERE id = 2;"));
    }
    const std::string bytes = test::ReadFile(db);
    const std::string log = test::ReadFile(db + "-wal");
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    for (const auto& command : readers) {
      SCOPED_TRACE(command[0]);
      const CliRun r = CliOn(dir, db, command);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(test::ReadFile(db) == bytes);
      EXPECT_TRUE(test::ReadFile(db + "-wal") == log);
      struct stat after {};
      ASSERT_EQ(::stat(db.c_str(), &after), 0);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(RowCount(dir.file("copy.db"), " WHERE title = 'Kept again'"), open ? 1 : 0);
    fs::remove(dir.file("copy.db"));
  }
  // The app's connection still writes after all of them.
  EXPECT_TRUE(app->execute("UPDATE books SET title = 'Kept at last' WHERE id = 2;"))
      << app->lastError();
  app->close();
  EXPECT_EQ(RowCount(db, " WHERE title = 'Kept at last'"), 1);
}

// A catalogue another program keeps locked is said to be in use, with a failing exit status,
// never listed as empty (the command waits out the busy time-out first).
TEST(CatalogueSafety, CatalogueLockedByAnotherProgramIsSaidToBeInUse) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  ASSERT_EQ(Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Held", 2)).status, 0);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "UPDATE books SET rating = rating;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const CliRun r = Cli(dir, {"--db", db, "info"});
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("Books: 0"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
}

// A read-only catalogue still backs up, and its owner may write the copy.
TEST(CatalogueSafety, BackupOfAReadOnlyCatalogueIsWritable) {
  TempDir dir;
  const std::string db = MakeCatalogue(dir);
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  const CliRun r = Cli(dir, {"--db", db, "backup", dir.file("copy.db")});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("copy.db").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permissions. Copying the mode
  // of the source would give 0444.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(RowCount(dir.file("copy.db")), 30);
}

// ---------------------------------------------------------------------------------------------
// Exports and searches that must not fail or lie

TEST(CatalogueSafety, JsonOutputsHoldControlCharactersAndSixtyFourBitNumbers) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  NewCatalogue(db);
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &w), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(w,
                         "INSERT INTO books (type, title, author, number, count, rating) VALUES "
                         "('pdf', 'Bell' || char(7) || 'Title' || char(31), 'Ann', 4294967297, "
                         "-4294967296, 9007199254740993);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(w);

  CliRun r = Cli(dir, {"--db", db, "export-json", dir.file("out.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = test::ReadFile(dir.file("out.json"));
  EXPECT_NE(bytes.find("\"title\": \"Bell\\u0007Title\\u001f\""), std::string::npos) << bytes;
  const nlohmann::json doc = nlohmann::json::parse(bytes.substr(3), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc[0]["number"], 4294967297LL);
  EXPECT_EQ(doc[0]["count"], -4294967296LL);
  EXPECT_EQ(doc[0]["rating"], 9007199254740993LL);

  r = Cli(dir, {"--db", db, "search", "Bell", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json found = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_EQ(found.size(), 1u) << r.out;
  EXPECT_EQ(found[0]["number"], 4294967297LL);
  EXPECT_EQ(found[0]["rating"], 9007199254740993LL);

  // A pasted page of text searches by its first hundred words.
  std::string page = "Bell";
  for (int i = 0; i < 1200; ++i) page += " w" + std::to_string(i);
  r = Cli(dir, {"--db", db, "search", page, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("too large"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quillery
