// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue after an import killed at random moments: SQLite's write-ahead log must leave
// only whole transactions behind, so the file checks out, every row is complete and the next
// start (and the next import) goes on as if nothing had happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_database.h"
#include "imaging/base64.h"
#include "imaging/image_codec.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace quillery {
namespace {

using test::TempDir;

// EPUBs with distinct titles and a photo-like cover large enough that making its thumbnail
// takes a while, so kills land inside a book as well as between books.
std::vector<std::string> WriteBooks(const TempDir& dir, int count) {
  const test::Bytes jpeg = test::WriteJpeg(test::PhotoRgb(400, 560), 400, 560);
  const std::string cover(jpeg.begin(), jpeg.end());
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string title = "Crash Course " + std::to_string(i);
    const std::string opf =
        "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
        title +
        "</dc:title><dc:creator>Ann Author</dc:creator><dc:date>2001-02-03</dc:date>"
        "<dc:description>Book " +
        std::to_string(i) +
        "</dc:description>"
        "<meta name=\"cover\" content=\"cov\"/></metadata><manifest>"
        "<item id=\"cov\" href=\"cover.jpg\" media-type=\"image/jpeg\"/></manifest></package>";
    const std::string path = dir.file("book" + std::to_string(i) + ".epub");
    test::WriteZip(path, {{"mimetype", "application/epub+zip"},
                          {"META-INF/container.xml",
                           "<?xml version=\"1.0\"?><container><rootfiles><rootfile "
                           "full-path=\"content.opf\"/></rootfiles></container>"},
                          {"content.opf", opf},
                          {"cover.jpg", cover}});
    paths.push_back(path);
  }
  return paths;
}

// Starts quillery-cli import - with the batch on its standard input; its output is dropped.
pid_t StartImport(const std::string& db, const std::string& listFile) {
  return test::StartProcess({QUILLERY_CLI, "--db", db, "import", "-"}, listFile, "/dev/null",
                            "/dev/null");
}

// The catalogue as the killed process left it, checked with SQLite alone before the app's
// own opening sequence touches it. Returns the number of rows.
long long CheckCatalogue(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto all = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  };
  std::vector<std::string> integrity;
  all("PRAGMA integrity_check;", [&](sqlite3_stmt* st) {
    integrity.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  });
  EXPECT_EQ(integrity, std::vector<std::string>{"ok"});

  // Killed before the first start's CREATE TABLE committed: an empty catalogue, which the next
  // opening completes.
  bool hasBooks = false;
  all("SELECT 1 FROM sqlite_master WHERE type='table' AND name='books';",
      [&](sqlite3_stmt*) { hasBooks = true; });
  long long rows = 0;
  if (hasBooks)
    all("SELECT id, type, title, author, date, description, creation_date, modification_date, "
        "imageData FROM books;",
        [&](sqlite3_stmt* st) {
          ++rows;
          auto text = [&](int col) {
            const unsigned char* t = sqlite3_column_text(st, col);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("<null>");
          };
          SCOPED_TRACE("row " + text(0));
          EXPECT_EQ(text(1), "epub");
          EXPECT_EQ(text(2).rfind("Crash Course ", 0), 0u) << text(2);
          EXPECT_EQ(text(3), "Ann Author");
          EXPECT_EQ(text(4), "2001-02-03");
          EXPECT_EQ(text(5), "Book " + text(2).substr(13));
          EXPECT_EQ(text(6).size(), 19u) << text(6);
          EXPECT_EQ(text(7).size(), 19u) << text(7);
          if (sqlite3_column_type(st, 8) != SQLITE_NULL && sqlite3_column_bytes(st, 8) > 0) {
            auto bytes = DecodeBase64(text(8));
            ASSERT_TRUE(bytes.has_value());
            auto image = DecodeImage(*bytes);
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(image->width, 129);
            EXPECT_EQ(image->height, 180);
          }
        });
  sqlite3_close(db);
  return rows;
}

TEST(CrashSafety, ImportKilledAtRandomLeavesOnlyWholeRows) {
  TempDir dir;
  constexpr int kBooks = 200;
  const std::vector<std::string> books = WriteBooks(dir, kBooks);
  std::string list;
  for (const std::string& p : books) list += p + "\n";
  test::WriteFile(dir.file("batch.txt"), list);
  const std::string db = dir.file("catalogue.db");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each round imports the same batch (books already stored are skipped) and is killed after
  // a random delay; the first rounds also kill during the catalogue's creation.
  std::uniform_int_distribution<int> delayMs(100, 1500);
  long long lastRows = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = StartImport(db, dir.file("batch.txt"));
    ASSERT_GT(pid, 0);
    const int ms = round < 2 ? round * 20 : delayMs(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!std::filesystem::exists(db)) continue;  // killed before the file was made
    const long long rows = CheckCatalogue(db);
    EXPECT_GE(rows, lastRows) << "committed rows were lost";
    lastRows = rows;
    std::printf("round %d: killed after %d ms, %lld rows\n", round, ms, rows);
    CatalogDatabase reopened(db);
    EXPECT_TRUE(reopened.open()) << reopened.lastError();
    reopened.close();
    if (HasFatalFailure()) return;
  }

  // The same batch run to its end completes the catalogue: one row per book, each with its
  // thumbnail.
  const pid_t pid = StartImport(db, dir.file("batch.txt"));
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CheckCatalogue(db), kBooks);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT COUNT(DISTINCT title) FROM books WHERE imageData IS NOT "
                               "NULL AND imageData != '';",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), kBooks);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace quillery
