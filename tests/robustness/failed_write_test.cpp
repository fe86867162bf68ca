// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli's delete and clear when the catalogue refuses the write: the user is told why, in
// SQLite's words, and the books stay.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "catalog/catalog_database.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

// Runs the command-line program against a catalogue whose deletions SQLite refuses, and checks its
// exit status, its exact error text and the rows left. Seed prepares the database and closes it,
// Cli runs the program as a separate process, and Rows then counts the books over a fresh
// connection, so it sees what reached the file.
struct CliRun {
  int status = -1;
  std::string err;
};

// The shell splits args into words, while the quoted paths must hold no single quote. Each run
// overwrites cli.err, so err is this run's text alone.
CliRun Cli(const test::TempDir& dir, const std::string& db, const std::string& args) {
  const std::string errPath = dir.file("cli.err");
  const std::string cmd =
      std::string(QUILLERY_CLI) + " --db '" + db + "' " + args + " >/dev/null 2>'" + errPath + "'";
  CliRun r;
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = test::ReadFile(errPath);
  return r;
}

// Gives -1 when opening or counting fails, so a broken catalogue cannot pass for an empty one.
long long Rows(const std::string& path) {
  CatalogDatabase db(path);
  long long n = -1;
  if (db.open() && db.query("SELECT COUNT(*) FROM books;") && db.nextRow())
    n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

// Returns void because ASSERT_TRUE needs it; a failure leaves Seed but not the calling test.
void Seed(const std::string& path, const std::string& sql) {
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute(sql)) << db.lastError();
  db.close();
}

TEST(FailedWrite, DeleteAndClearRefusedSayWhyAndKeepTheBooks) {
  test::TempDir dir;
  const std::string db = dir.file("c.db");
  // The trigger is stored in the database file, so it also fires in the program's own connection.
  // ABORT undoes the statement and hands 'refused' on as SQLite's message.
  Seed(db,
       "INSERT INTO books (id, type, title) VALUES (1, 'epub', 'One'), (2, 'epub', 'Two');"
       "CREATE TRIGGER refuse BEFORE DELETE ON books BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  CliRun r = Cli(dir, db, "delete 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not delete book 1: refused\n");
  r = Cli(dir, db, "clear --yes");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not delete the books: refused\n");
  EXPECT_EQ(Rows(db), 2);
}

TEST(FailedWrite, DeleteOnAFullDiskSaysSoAndKeepsTheBook) {
  test::TempDir dir;
  test::SmallDisk disk(dir, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root; full disk not tried";
  const std::string db = disk.file("c.db");
  Seed(db,
       "INSERT INTO books (id, type, title, description) VALUES "
       "(1, 'epub', 'One', hex(randomblob(20000))), (2, 'epub', 'Two', 'short');");
  ASSERT_EQ(Cli(dir, db, "info").status, 0);  // leaves nothing more to write at the next opening
  // Room for the opening (its shared-memory file), none for the deletion.
  disk.Fill(64 * 1024);
  const CliRun r = Cli(dir, db, "delete 1");
  // Space is given back before Rows, whose opening needs room too.
  disk.Unfill();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not delete book 1: database or disk is full\n");
  EXPECT_EQ(Rows(db), 2);
}

}  // namespace
}  // namespace quillery
