// SPDX-License-Identifier: GPL-3.0-or-later
// Files the user names: exports and backups never write over the catalogue, a folder or a
// device, and never leave a partial file under the chosen name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "catalog/sql_text.h"
#include "report_fixture.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "reports/output_file.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using test::Catalogue;

std::vector<std::string> TemporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".qy_")) names.push_back(name);
  }
  return names;
}

TEST(OutputTarget, RefusedTargetsLeaveTheCatalogueAndTheTargetAlone) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one'),('pdf','two');");
  const std::string d = c.dir.path().string() + "/";
  fs::create_symlink(c.path, d + "link.csv");
  fs::create_symlink(c.path, d + "link.json");
  fs::create_symlink("link.csv", d + "link-to-link.csv");
  fs::create_hard_link(c.path, d + "hard.csv");
  fs::create_hard_link(c.path, d + "hard.json");
  ASSERT_TRUE(fs::exists(c.path + "-wal"));
  fs::create_symlink(c.path + "-wal", d + "wal.csv");
  fs::create_symlink(c.path + "-shm", d + "shm.json");
  fs::create_directory(d + "folder.csv");
  fs::create_directory(d + "folder.json");
  fs::create_symlink("/dev/null", d + "null.csv");
  fs::create_symlink("/dev/null", d + "null.json");
  ASSERT_EQ(::mkfifo((d + "pipe.csv").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d + "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("loop.csv", d + "loop.csv");
  const auto catalogueSize = fs::file_size(c.path);

  const struct {
    const char* name;
    OutputRefusal refusal;
    const char* reason;
  } cases[] = {
      {"link", OutputRefusal::Catalogue, "That is the Book Catalog database itself.\n"},
      {"hard", OutputRefusal::Catalogue, "That is the Book Catalog database itself.\n"},
      {"folder", OutputRefusal::Folder, "That is a folder.\n"},
      {"null", OutputRefusal::NotRegularFile, "That is not a regular file.\n"},
      {"pipe", OutputRefusal::NotRegularFile, "That is not a regular file.\n"},
  };
  for (const auto& k : cases) {
    for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Json}) {
      const std::string path = d + k.name + (format == ExportFormat::Csv ? ".csv" : ".json");
      EXPECT_EQ(CheckOutputTarget(c.path, path), k.refusal) << path;
      // The name as chosen, without its extension, gets it added back.
      const ExportResult r = ExportCatalog(*c.db, d + k.name, format);
      EXPECT_EQ(r.status, ExportStatus::FileError) << path;
      EXPECT_EQ(r.message, "Could not create file: " + path + "\n" + k.reason);
      std::string failure;
      EXPECT_FALSE(BackupCatalogTo(*c.db, path, &failure)) << path;
      EXPECT_EQ(failure,
                "Could not back up your Book Catalog database to:\n" + path + "\n" + k.reason);
    }
  }
  for (const char* name : {"wal.csv", "shm.json", "link-to-link.csv"}) {
    EXPECT_EQ(CheckOutputTarget(c.path, d + name), OutputRefusal::Catalogue) << name;
    const ExportFormat format =
        std::string(name).ends_with(".csv") ? ExportFormat::Csv : ExportFormat::Json;
    EXPECT_EQ(ExportCatalog(*c.db, d + name, format).status, ExportStatus::FileError) << name;
  }
  EXPECT_EQ(CheckOutputTarget(c.path, d + "loop.csv"), OutputRefusal::NotRegularFile);
  // A link to a companion that is not there at the moment still leads to the catalogue.
  fs::create_symlink(d + "other.db-wal", d + "later.csv");
  EXPECT_EQ(CheckOutputTarget(d + "other.db", d + "later.csv"), OutputRefusal::Catalogue);
  EXPECT_EQ(CheckOutputTarget(c.path, d + "later.csv"), OutputRefusal::None);
  EXPECT_EQ(CheckOutputTarget(c.path, d + "new.csv"), OutputRefusal::None);

  // Everything as it was: the rows, the links, the folder, the pipes, no temporary file.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM books;"), 2);
  EXPECT_EQ(fs::file_size(c.path), catalogueSize);
  EXPECT_TRUE(fs::is_symlink(d + "link.csv"));
  EXPECT_TRUE(fs::is_directory(d + "folder.csv"));
  EXPECT_TRUE(fs::is_fifo(d + "pipe.json"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(TemporariesIn(c.dir.path()).empty());
  c.db->close();
  CatalogDatabase again(c.path);
  ASSERT_TRUE(again.open());
  ASSERT_TRUE(again.query("PRAGMA integrity_check;") && again.nextRow());
  EXPECT_EQ(again.columnText(0), "ok");
  again.finishQuery();
}

TEST(OutputTarget, ALinkToAnOrdinaryFileIsWrittenThrough) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one');");
  fs::create_directory(c.dir.path() / "real");
  test::WriteFile(c.dir.file("real/books.csv"), "old");
  ::chmod(c.dir.file("real/books.csv").c_str(), 0640);
  fs::create_symlink(c.dir.file("real/books.csv"), c.dir.file("books.csv"));
  ASSERT_EQ(ExportCatalog(*c.db, c.dir.file("books.csv"), ExportFormat::Csv).status,
            ExportStatus::Ok);
  EXPECT_TRUE(fs::is_symlink(c.dir.file("books.csv")));
  EXPECT_NE(test::ReadFile(c.dir.file("real/books.csv")).find("\n1,EPUB,one,"), std::string::npos);
  // Replacing a file keeps its permission bits.
  EXPECT_EQ(fs::status(c.dir.file("real/books.csv")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(TemporariesIn(c.dir.path() / "real").empty());
}

// Runs quillery-cli with a limit on the size of the files it writes, as a full disk would stop
// it; with the signal left at its default the limit kills it mid-write.
int CliWithFileLimit(const std::string& db, const std::vector<std::string>& args, rlim_t bytes,
                     bool killed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    const std::string cli = std::string(QUILLERY_BINARY_DIR) + "/cli/quillery-cli";
    std::vector<const char*> argv = {cli.c_str(), "--db", db.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(cli.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

TEST(OutputTarget, AFailedOrKilledExportLeavesNoPartialFile) {
  Catalogue c;
  // Control characters take six bytes each in JSON: the export outgrows the limit below, which
  // reading the catalogue never meets.
  for (int i = 0; i < 8; ++i) {
    c.exec("INSERT INTO books (type, title, description) VALUES ('epub','t" + std::to_string(i) +
           "'," + SqlQuote(std::string(2000, '\x01')) + ");");
  }
  c.db->close();
  const std::string target = c.dir.file("books.json");
  test::WriteFile(target, "the user's old file");

  // The write fails part-way (as on a full disk): an error, the old file as it was.
  EXPECT_EQ(CliWithFileLimit(c.path, {"export-json", target}, 64 * 1024, false), 1);
  EXPECT_EQ(test::ReadFile(target), "the user's old file");
  EXPECT_TRUE(TemporariesIn(c.dir.path()).empty());

  // Killed part-way: the old file as it was; the hidden temporary file stays behind...
  EXPECT_EQ(CliWithFileLimit(c.path, {"export-json", target}, 64 * 1024, true), -SIGXFSZ);
  EXPECT_EQ(test::ReadFile(target), "the user's old file");
  EXPECT_EQ(TemporariesIn(c.dir.path()).size(), 1u);

  // ...until the next export into that folder, which replaces the file whole.
  EXPECT_EQ(CliWithFileLimit(c.path, {"export-json", target}, RLIM_INFINITY, false), 0);
  EXPECT_TRUE(TemporariesIn(c.dir.path()).empty());
  const std::string written = test::ReadFile(target);
  ASSERT_TRUE(written.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(nlohmann::json::parse(written.substr(3)).size(), 8u);
}

TEST(OutputTarget, StaleTemporariesOfOursAreRemovedOthersKept) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one');");
  const fs::path d = c.dir.path();
  const auto backdate = [](const fs::path& p) {
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // Left by killed runs an hour ago, with what SQLite made beside a backup's copy: removed.
  for (const char* name : {".qy_backup_Ab12Cd", ".qy_backup_Ab12Cd-wal", ".qy_backup_Ab12Cd-shm",
                           ".qy_backup_Gone00-journal", ".qy_export_zz99ZZ"}) {
    test::WriteFile((d / name).string(), "half a copy");
    backdate(d / name);
  }
  // Still being written by another run (locked), or not ours: kept.
  for (const char* name : {".qy_backup_LOCKED", ".qy_backup_LOCKED-shm"}) {
    test::WriteFile((d / name).string(), "in use");
    backdate(d / name);
  }
  const int held = ::open((d / ".qy_backup_LOCKED").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const char* name :
       {".qy_backup_notours.db", ".qy_backup_abc", "qy_backup_Ab12Cd", ".qy_export_zz99ZZ-wal"}) {
    test::WriteFile((d / name).string(), "someone else's");
    backdate(d / name);
  }
  fs::create_symlink(c.path, d / ".qy_backup_Link00");
  ASSERT_EQ(::mkfifo((d / ".qy_export_Pipe00").c_str(), 0600), 0);
  backdate(d / ".qy_export_Pipe00");
  // Made a moment ago, after this process started: perhaps a run in progress that has not locked
  // it yet; kept.
  test::WriteFile((d / ".qy_export_Fresh0").string(), "just now");

  ASSERT_TRUE(BackupCatalogTo(*c.db, (d / "backup.db").string()));
  std::vector<std::string> left = TemporariesIn(d);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".qy_backup_LOCKED", ".qy_backup_LOCKED-shm",
                                            ".qy_backup_Link00", ".qy_backup_abc",
                                            ".qy_backup_notours.db", ".qy_export_Fresh0",
                                            ".qy_export_Pipe00", ".qy_export_zz99ZZ-wal"}));
  EXPECT_TRUE(fs::exists(d / "qy_backup_Ab12Cd"));
  EXPECT_TRUE(fs::exists(c.path));
  ::close(held);
  EXPECT_EQ(RemoveStaleOutputTemporaries(d.string()), 2);  // the lock is free now
}

}  // namespace
}  // namespace quillery
