// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue as other programs see and change it: a schema changed under an open
// connection, a reader that leaves the file as it found it, a file that cannot be written.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browse/search/search.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/statement.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace quillery {
namespace {

using test::TempDir;

// Another program's change must come from another process: a second connection in this one
// shares SQLite's view of the file and does not show the fault. This binary, started again with
// these variables set, makes the change and ends before any test runs.
constexpr const char* kOtherDb = "QUILLERY_TEST_OTHER_PROGRAM_DB";
constexpr const char* kOtherDoes = "QUILLERY_TEST_OTHER_PROGRAM_DOES";
[[maybe_unused]] const bool kRunAsOtherProgram = [] {
  const char* path = std::getenv(kOtherDb);
  const char* does = std::getenv(kOtherDoes);
  if (!path || !does) return false;
  CatalogDatabase other(path);
  if (!other.open()) ::_exit(2);
  const std::string change = does;
  bool ok = true;
  if (change == "close") {
    // What any writer's close does: VACUUM (given work) and ANALYZE.
    other.setFileSizeProbe([](const std::string&) { return std::optional<std::uint64_t>(0); });
    ok = other.execute("DELETE FROM books WHERE id > 39;");
  } else {
    ok = other.execute(change);
  }
  other.close();
  ::_exit(ok ? 0 : 3);
}();

int RunAsOtherProgram(const std::string& path, const std::string& change) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kOtherDb) + "=" + path);
  env.push_back(std::string(kOtherDoes) + "=" + change);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void AddBooks(CatalogDatabase& db, int count) {
  ASSERT_TRUE(db.execute(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
      std::to_string(count) +
      ") INSERT INTO books (type, title, author, genre, rating) SELECT 'EPUB', 'Title ' || x, "
      "'Author ' || (x % 7), 'Genre ' || (x % 3), 1 + x % 5 FROM n;"))
      << db.lastError();
}

std::string TitleOf(const std::string& path, int id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string title;
  if (sqlite3_prepare_v2(db, ("SELECT title FROM books WHERE id=" + std::to_string(id)).c_str(), -1,
                         &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    title = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return title;
}

// The app's connection stays open while another program (a second connection closing with its
// upkeep, or a plain schema change) rewrites the schema. The app's next statement, an update that
// fires the search data's triggers, runs as if nothing had happened, whether it is run at once,
// was prepared before as a statement of its own, or is the thread's current query.
TEST(CatalogSharing, StatementsAfterAnotherProgramChangedTheSchemaRun) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    CatalogDatabase first(path);
    ASSERT_TRUE(first.open());
    AddBooks(first, 40);
    first.close();
  }
  const std::vector<std::string> changes = {"close", "CREATE TABLE other_program(x);",
                                            "CREATE INDEX other_index ON books(publisher);"};
  enum class Way { Execute, Prepared, Query };
  int round = 0;
  for (const std::string& change : changes) {
    for (const Way way : {Way::Execute, Way::Prepared, Way::Query}) {
      SCOPED_TRACE(change + " / way " + std::to_string(static_cast<int>(way)));
      const std::string title = "Saved " + std::to_string(++round);
      const std::string update = "UPDATE books SET title = '" + title + "' WHERE id = 2;";
      CatalogDatabase app(path);
      ASSERT_TRUE(app.open());
      std::optional<Statement> prepared;
      if (way == Way::Prepared) prepared.emplace(app, update);
      if (way == Way::Query) {
        ASSERT_TRUE(app.query(update));
      }

      ASSERT_EQ(RunAsOtherProgram(path, change == "close" ? change
                                                          : "DROP TABLE IF EXISTS other_program; "
                                                            "DROP INDEX IF EXISTS other_index;" +
                                                                change),
                0);

      switch (way) {
        case Way::Execute:
          EXPECT_TRUE(app.execute(update)) << app.lastError();
          break;
        case Way::Prepared:
          EXPECT_TRUE(prepared->run());
          break;
        case Way::Query:
          EXPECT_FALSE(app.nextRow());
          EXPECT_EQ(app.lastError(), "");
          app.finishQuery();
          break;
      }
      EXPECT_EQ(TitleOf(path, 2), title);
      Statement count(app, "SELECT COUNT(*) FROM books;");
      ASSERT_TRUE(count.next());
      EXPECT_EQ(count.integer(0), 39);
      // The search data followed the edit: the new title finds the book, through the index.
      EXPECT_TRUE(DerivedDataReady(app));
      const std::vector<BookEntry> found = QuerySearch(app, title);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].id, 2);
      app.close();
    }
  }
}

using test::RawExec;

std::vector<std::string> Rows(CatalogDatabase& db, const std::string& sql) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.query(sql)) << db.lastError();
  while (db.nextRow()) out.push_back(db.columnText(0) + "|" + db.columnText(1));
  EXPECT_EQ(db.lastError(), "");
  db.finishQuery();
  return out;
}

std::vector<std::int64_t> Ids(const std::vector<BookEntry>& found) {
  std::vector<std::int64_t> ids;
  for (const BookEntry& b : found) ids.push_back(b.id);
  return ids;
}

// A reader sees what a writer would see, and writes nothing: a missing file stays missing, an
// older table reads as migrated, a file without the table as an empty catalogue, and a search
// over data another program left behind finds what the plain search finds.
TEST(CatalogReading, ReaderSeesWhatAWriterWouldAndWritesNothing) {
  TempDir dir;
  {
    CatalogDatabase missing(dir.file("none.db"));
    EXPECT_FALSE(missing.open(OpenMode::ReadOnly));
    EXPECT_EQ(missing.lastError(), "no catalogue at " + dir.file("none.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
  }

  // An older catalogue, without the four columns the migration adds.
  const std::string old = dir.file("old.db");
  RawExec(old,
          "PRAGMA journal_mode=WAL; CREATE TABLE books (id INTEGER PRIMARY KEY, "
          "collection_id INTEGER, type TEXT, title TEXT, author TEXT, publisher TEXT, "
          "description TEXT, isbn TEXT, date TEXT, number INTEGER, count INTEGER, "
          "creation_date TEXT, modification_date TEXT, notes TEXT, cost REAL, link TEXT, "
          "pages INTEGER, rights TEXT, language TEXT, copyright TEXT, genre TEXT, tags TEXT);"
          "INSERT INTO books (type, title, author) VALUES ('epub', 'Old One', 'Ann'), "
          "('pdf', 'Old Two', 'Bob');");
  const std::string oldBytes = test::ReadFile(old);
  {
    CatalogDatabase reader(old);
    ASSERT_TRUE(reader.open(OpenMode::ReadOnly));
    EXPECT_TRUE(reader.readOnly());
    EXPECT_EQ(reader.readOnlyReason(), "");
    EXPECT_EQ(Rows(reader,
                   "SELECT title, rating || currency || IFNULL(identifier, '-') FROM "
                   "books ORDER BY id;"),
              (std::vector<std::string>{"Old One|1USD-", "Old Two|1USD-"}));
    EXPECT_EQ(Ids(QuerySearch(reader, "old two")), (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(reader.execute("UPDATE books SET title = 'x';"));
    EXPECT_EQ(reader.lastError().rfind(kReadOnlyError, 0), 0u) << reader.lastError();
    reader.close();
  }
  EXPECT_TRUE(test::ReadFile(old) == oldBytes);

  // A file without the table (an empty file, say) is an empty catalogue.
  test::WriteFile(dir.file("empty.db"), "");
  {
    CatalogDatabase reader(dir.file("empty.db"));
    ASSERT_TRUE(reader.open(OpenMode::ReadOnly));
    EXPECT_EQ(Rows(reader, "SELECT COUNT(*), COUNT(title) FROM books;"),
              (std::vector<std::string>{"0|0"}));
    // Its stand-in lives in memory: an insert must fail, not look stored.
    EXPECT_FALSE(reader.execute("INSERT INTO books (title) VALUES ('Lost');"));
    EXPECT_EQ(reader.lastError().rfind(kReadOnlyError, 0), 0u) << reader.lastError();
    reader.close();
  }
  EXPECT_EQ(std::filesystem::file_size(dir.file("empty.db")), 0u);

  // Search data another program's writes left behind: the reader neither rebuilds nor trusts it.
  const std::string path = dir.file("c.db");
  {
    CatalogDatabase writer(path);
    ASSERT_TRUE(writer.open());
    AddBooks(writer, 60);
    writer.close();
  }
  RawExec(path,
          "INSERT INTO books (type, title, author) VALUES ('epub', 'Zebra Title 7', 'Zed');"
          "DELETE FROM books WHERE id = 7; UPDATE books SET title = 'Renamed' WHERE id = 17;");
  const std::string bytes = test::ReadFile(path);
  std::vector<std::vector<std::int64_t>> readerFound;
  const std::vector<std::string> texts = {"title 7", "renamed", "zebra", "title 1", "author 3"};
  {
    CatalogDatabase reader(path);
    ASSERT_TRUE(reader.open(OpenMode::ReadOnly));
    EXPECT_FALSE(DerivedDataReady(reader));
    for (const std::string& text : texts) {
      readerFound.push_back(Ids(QuerySearch(reader, text)));
      EXPECT_EQ(readerFound.back(), Ids(QuerySearchReference(reader, text))) << text;
    }
    reader.close();
  }
  EXPECT_TRUE(test::ReadFile(path) == bytes);
  // The writer brings the data up to date (in the background) and finds the same books through it.
  CatalogDatabase writer(path);
  ASSERT_TRUE(writer.open());
  ASSERT_TRUE(WaitForDerivedData(writer));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Ids(QuerySearch(writer, texts[i])), readerFound[i]) << texts[i];
  }
  EXPECT_FALSE(readerFound[0].empty());
  writer.close();
  // With the data in step again, a reader uses it.
  CatalogDatabase reader(path);
  ASSERT_TRUE(reader.open(OpenMode::ReadOnly));
  EXPECT_TRUE(DerivedDataReady(reader));
  EXPECT_EQ(Ids(QuerySearch(reader, texts[0])), readerFound[0]);
}

// A worker's second connection beside the app's: opened on its own thread, handed to another, it
// sees each of the app's commits, searches through the search data the app's triggers keep in
// step, refuses writes, and leaves the file and its log as they were, closing included.
TEST(CatalogReading, WorkerConnectionReadsBesideTheAppsConnection) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(OpenReader(dir.file("none.db"), &error), nullptr);
  EXPECT_EQ(error, "no catalogue at " + dir.file("none.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));

  const std::string path = dir.file("c.db");
  CatalogDatabase app(path);
  ASSERT_TRUE(app.open());
  AddBooks(app, 50);
  ASSERT_TRUE(DerivedDataReady(app));

  std::unique_ptr<CatalogDatabase> reader;
  std::vector<std::int64_t> before;
  std::thread([&] {
    reader = OpenReader(path, &error);
    if (!reader) return;
    before = Ids(QuerySearch(*reader, "title 4"));
  }).join();
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_TRUE(reader->readOnly());
  EXPECT_TRUE(DerivedDataReady(*reader));
  EXPECT_EQ(before, Ids(QuerySearch(app, "title 4")));
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(
      app.execute("UPDATE books SET title = 'Quokka Tale' WHERE id = 3; "
                  "DELETE FROM books WHERE id = 4;"))
      << app.lastError();
  const std::string bytes = test::ReadFile(path);
  const std::string log = test::ReadFile(path + "-wal");
  std::vector<std::int64_t> renamed, after;
  bool wrote = true;
  std::string refused;
  std::thread([&] {
    renamed = Ids(QuerySearch(*reader, "quokka"));
    after = Ids(QuerySearch(*reader, "title 4"));
    wrote = reader->execute("DELETE FROM books;");
    refused = reader->lastError();
    reader->close();
  }).join();
  EXPECT_EQ(renamed, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(after, Ids(QuerySearch(app, "title 4")));
  EXPECT_EQ(std::count(after.begin(), after.end(), 4), 0);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(refused.rfind(kReadOnlyError, 0), 0u) << refused;
  EXPECT_TRUE(test::ReadFile(path) == bytes);
  EXPECT_TRUE(test::ReadFile(path + "-wal") == log);

  // The app's connection writes on as before.
  EXPECT_TRUE(app.execute("UPDATE books SET title = 'Wombat' WHERE id = 5;")) << app.lastError();
  app.close();
  EXPECT_EQ(TitleOf(path, 5), "Wombat");
}

}  // namespace
}  // namespace quillery
