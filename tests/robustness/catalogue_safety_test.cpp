// quillery-cli as a process against catalogues in trouble: a disk that fills during an import,
// other programs holding the file open, two imports at once. What the user is told (exit
// status, messages) must match what is actually in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"
#include "import/import_worker.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace quillery {
namespace {

using test::TempDir;
using test::WriteFile;

struct CliRun {
  int status = -1;
  std::string out, err;
};

pid_t SpawnCli(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args,
               const std::string& input) {
  const std::string in = dir.file(tag + ".in");
  WriteFile(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.file(tag + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, dir.file(tag + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {QUILLERY_CLI};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, QUILLERY_CLI, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

CliRun Finish(const TempDir& dir, const std::string& tag, pid_t pid) {
  CliRun r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = test::ReadFile(dir.file(tag + ".out"));
  r.err = test::ReadFile(dir.file(tag + ".err"));
  return r;
}

CliRun Cli(const TempDir& dir, const std::vector<std::string>& args,
           const std::string& input = "") {
  return Finish(dir, "cli", SpawnCli(dir, "cli", args, input));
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
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" + title +
        "</dc:title><dc:creator>Ann Author</dc:creator><dc:description>" + description +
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
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM books" + where + ";";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A small tmpfs of our own, for a disk that fills; only root may mount one.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const char* size) : path_(dir.file("disk")) {
    std::filesystem::create_directories(path_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// ---------------------------------------------------------------------------------------------
// A disk that fills during the batch

TEST(CatalogueSafety, FullDiskStopsTheBatchOnceAndReportsWhatIsStored) {
  TempDir dir;
  SmallDisk disk(dir, "1600k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root; full disk not tried";
  const std::string db = disk.file("c.db");
  ASSERT_EQ(Cli(dir, {"--db", db, "info"}).status, 0);

  const std::string list = WriteBooks(dir, "Filler", 300, 4000);
  CliRun r = Cli(dir, {"--db", db, "import", "-"}, list);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Occurrences(r.err, "Error! "), 1u) << r.err;
  EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << r.err;

  // The count reported is the count stored, and what was committed before the failure stays.
  const long long rows = RowCount(db);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 300);
  EXPECT_NE(r.err.find("Stored " + std::to_string(rows) + " of 300 Books; " +
                       std::to_string(300 - rows) + " not stored\n"),
            std::string::npos)
      << r.err;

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
  ASSERT_EQ(Cli(dir, {"--db", db, "info"}).status, 0);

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
  struct Quiet : ImportReporter {
    void Progress(std::int64_t, std::int64_t) override {}
    void Finished() override {}
    void ShowError(const std::string&, const std::string& text) override { ADD_FAILURE() << text; }
  } quiet;
  ImportState state;
  std::recursive_mutex lock;
  std::string first = WriteBooks(dir, "First", 1);
  first.pop_back();
  ImportWorker(app, first, state, lock, quiet);
  ASSERT_EQ(state.stored.load(), 1);

  const CliRun r = Cli(dir, {"--db", db, "import", "-"}, WriteBooks(dir, "Second", 5));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RowCount(db), 6);
  app.close();
}

TEST(CatalogueSafety, TwoImportsAtOnceBothStoreEveryBook) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  ASSERT_EQ(Cli(dir, {"--db", db, "info"}).status, 0);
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

}  // namespace
}  // namespace quillery
