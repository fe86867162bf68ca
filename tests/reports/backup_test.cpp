// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "report_fixture.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using test::Catalogue;

// Opens a copy as the app would and counts its books.
long long BooksIn(const std::string& path) {
  CatalogDatabase copy(path);
  if (!copy.open()) return -1;
  // Starting at -1 keeps a failed open or query apart from a readable catalogue with no books,
  // which gives 0.
  long long n = -1;
  if (copy.query("SELECT COUNT(*) FROM books;") && copy.nextRow()) n = copy.columnInteger64(0);
  // The query is finished before closing, so no statement is still open on the connection.
  copy.finishQuery();
  copy.close();
  return n;
}

TEST(Backup, CopyHoldsRowsStillInTheLog) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one'),('pdf','two');");
  // Moves the first two rows into the main file and empties the log, so what the log holds later
  // is known to be the next insert.
  c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  // Written after the last checkpoint: only the -wal file holds these.
  c.exec("PRAGMA wal_autocheckpoint = 0;");
  c.exec("INSERT INTO books (type, title) VALUES ('cbz','three'),('mobi','four');");
  // Confirms the setup: with an empty log, a plain copy of the main file would pass as well.
  ASSERT_GT(fs::file_size(c.path + "-wal"), 0u);

  const std::string dest = c.dir.file("backup");  // no extension, used as chosen
  ::chmod(c.path.c_str(), 0640);
  ASSERT_TRUE(BackupCatalogTo(*c.db, dest));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(c.dir.file("backup.db")));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The backup takes over the permission bits set on the catalogue above, whatever the process's
  // umask would have given.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing else left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(c.dir.path()))
    entries += e.path().filename().string().starts_with(".qy_backup") ? 1 : 0;
  EXPECT_EQ(entries, 0);

  // The catalogue goes on working on the same connection.
  c.exec("INSERT INTO books (type, title) VALUES ('epub','five');");
  // The copy keeps the state at the time of the backup: two rows from the main file and two from
  // the log, without the fifth added since.
  EXPECT_EQ(BooksIn(dest), 4);

  // A second backup replaces the first, also when something else was there.
  test::WriteFile(dest, "not a database");
  ASSERT_TRUE(BackupCatalogTo(*c.db, dest));
  EXPECT_EQ(BooksIn(dest), 5);
}

// Through a job: the pages are counted as they are copied, and a stopped copy leaves what was
// under the name as it was and nothing beside it.
TEST(Backup, ThroughAJobCountsItsPagesAndAStoppedOneLeavesNothing) {
  Catalogue c;
  // Each description is 3000 characters long, so 400 rows come to more than a megabyte and the
  // copy spans hundreds of pages for the job to count.
  c.exec(
      "INSERT INTO books (type, title, description) WITH RECURSIVE n(i) AS (SELECT 1 UNION "
      "ALL SELECT i + 1 FROM n WHERE i < 400) SELECT 'epub', 'book ' || i, "
      "printf('%.*c', 3000, 'd') FROM n;");
  JobProgress job;
  const std::string dest = c.dir.file("copy.db");
  ASSERT_TRUE(BackupCatalogTo(*c.db, dest, nullptr, &job));
  EXPECT_GT(job.Total(), 300);
  // After a full copy the two counts must meet, or a progress display would stop short of its end.
  EXPECT_EQ(job.Done(), job.Total());
  EXPECT_EQ(BooksIn(dest), 400);

  test::WriteFile(dest, "before");
  JobProgress stopped;
  // Cancelled before the backup starts, so the outcome does not depend on timing.
  stopped.Cancel();
  std::string failure;
  EXPECT_FALSE(BackupCatalogTo(*c.db, dest, &failure, &stopped));
  // The old content must survive, which means the destination may not be opened for writing or
  // replaced until the copy is complete.
  EXPECT_EQ(test::ReadFile(dest), "before");
  for (const auto& e : fs::directory_iterator(c.dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qy_backup")) << e.path();
  }
}

TEST(Backup, OntoTheCatalogueOrItsCompanionsIsRefused) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one'),('pdf','two');");
  fs::create_directory(c.dir.path() / "sub");
  fs::create_symlink(c.path, c.dir.file("link.db"));
  fs::create_hard_link(c.path, c.dir.file("hard.db"));
  // The same files are reached by plain name, through a folder and back, by symbolic link and by
  // hard link. Comparing path strings would miss the last three, and writing to any of these would
  // destroy the source while it is being read.
  for (const std::string& dest :
       {c.path, c.path + "-wal", c.path + "-shm", c.dir.file("sub/../vel_qy_books.db"),
        c.dir.file("link.db"), c.dir.file("hard.db")}) {
    EXPECT_TRUE(IsCatalogFile(c.path, dest)) << dest;
    EXPECT_FALSE(BackupCatalogTo(*c.db, dest)) << dest;
  }
  // A longer name, or the same file name in another folder, is a different file and must stay
  // allowed.
  EXPECT_FALSE(IsCatalogFile(c.path, c.path + ".bak"));
  EXPECT_FALSE(IsCatalogFile(c.path, c.dir.file("sub/vel_qy_books.db")));
  // Counted through the open connection and then again from a fresh one after closing, so damage
  // hidden by cached pages would show.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM books;"), 2);
  c.db->close();
  EXPECT_EQ(BooksIn(c.path), 2);
}

TEST(Backup, UnwritableDestinationFails) {
  Catalogue c;
  test::WriteFile(c.dir.file("plain"), "x");
  // One parent folder does not exist and the other is a regular file, so neither can hold a new
  // file.
  for (const std::string& dest : {c.dir.file("missing/folder/b.db"), c.dir.file("plain/b.db")}) {
    EXPECT_FALSE(BackupCatalogTo(*c.db, dest)) << dest;
  }
  EXPECT_EQ(BackupFailureText("/x/b.db"),
            "Could not back up your Book Catalog database to:\n/x/b.db");
  EXPECT_EQ(BackupSuccessText("/x/b.db"),
            "A Book Catalog database backup was created at:\n/x/b.db\n");
  EXPECT_EQ(SuggestedBackupName("03072024_143005"), "03072024_143005_qy_books_backup.db");
  c.db->close();
  // A closed connection has nothing to copy from and must be reported as a failure too.
  EXPECT_FALSE(BackupCatalogTo(*c.db, c.dir.file("closed.db")));
}

TEST(ClearCatalog, EmptiesButKeepsTableAndIndexes) {
  Catalogue c;
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one'),('pdf','two');");
  // The number is read rather than written down, so adding an index to the catalogue does not
  // break this test.
  const long long indexes = c.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index';");
  ClearCatalogRows(*c.db);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM books;"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), indexes);
  // The same book goes in again, which shows that the table still takes rows and that no trace of
  // the old one blocks it.
  c.exec("INSERT INTO books (type, title) VALUES ('epub','one');");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM books;"), 1);
}

}  // namespace
}  // namespace quillery
