// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a large catalogue after another program changed it: the time of CatalogDatabase::open()
// (the window's lists come after it and are measured with them), cold (the file's pages dropped
// from the page cache with posix_fadvise, for this file only) and warm, for each case:
//   as-made      the catalogue as the generator left it (a first opening takes over its data)
//   insert       another program inserted one book
//   delete       another program deleted one book
//   update       another program renamed one book
//   stale-stats  statistics of a catalogue of 1,000 books
//   no-stats     no statistics at all
//   hostile      statistics claiming a one-row table whose every index narrows to one row
//   no-search    a catalogue that never had search data (every derived table and trigger gone)
// and then how long the upkeep thread took to make the derived data ready again (in the
// background: the window answers meanwhile), and `quillery-cli info` as a process.
//
// Usage: bench_open --catalogue COPY [--cli PATH] [--runs N] [--no-upkeep-wait] [--skip CASE]
// (--no-upkeep-wait: the openings only; the upkeep column then reads -1)
// COPY is written to: give it a copy of a shared catalogue, never the shared file itself.
// Without --catalogue it prints how to run it and does nothing (make bench runs every program).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_database.h"
#include "catalog/search_index.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillery::CatalogDatabase;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Run(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 60000);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "setting up failed: %s\n  %s\n", error ? error : "", sql.c_str());
    std::exit(1);
  }
  sqlite3_close(db);
}

void DropFromPageCache(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const int fd = ::open((path + suffix).c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// open(), then close() (with the upkeep stopped at once).
double OpenOnce(const std::string& path) {
  const auto start = Clock::now();
  CatalogDatabase db(path);
  if (!db.open()) {
    std::fprintf(stderr, "open failed: %s\n", db.lastError().c_str());
    std::exit(1);
  }
  const double ms = Ms(Clock::now() - start);
  db.close();
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, cli;
  int runs = 3;
  bool waitForUpkeep = true;
  std::string skip;  // a case left out (the one that drops the search data needs room for a log)
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-upkeep-wait") waitForUpkeep = false;
    if (i + 1 >= argc) continue;
    if (a == "--catalogue")
      path = argv[++i];
    else if (a == "--skip")
      skip = argv[++i];
    else if (a == "--cli")
      cli = argv[++i];
    else if (a == "--runs")
      runs = std::atoi(argv[++i]);
  }
  if (path.empty()) {
    std::printf(
        "bench_open: give --catalogue COPY (a copy of a generated catalogue; it is "
        "written to)\n");
    return 0;
  }
  std::string cols;
  for (std::size_t i = 0; i < quillery::kIndexedColumnCount; ++i)
    cols += std::string(i ? ", " : "") + quillery::IndexedColumn(i).indexColumn;
  std::string dropSearch =
      "DROP TRIGGER IF EXISTS books_dirty_insert; DROP TRIGGER IF EXISTS books_dirty_update; "
      "DROP TRIGGER IF EXISTS books_dirty_delete; DROP TRIGGER IF EXISTS books_count_update; "
      "DROP TRIGGER IF EXISTS books_changes_insert; DROP TRIGGER IF EXISTS books_changes_update; "
      "DROP TABLE IF EXISTS books_chars; DROP TABLE IF EXISTS books_dirty; "
      "DROP TABLE IF EXISTS books_derived_parts; DROP TABLE IF EXISTS books_derived_state; "
      "DROP TABLE IF EXISTS books_change_count; DROP TABLE IF EXISTS books_changes;";
  for (int k = 0; k < quillery::kTrigramPartitions; ++k)
    dropSearch += "DROP TABLE IF EXISTS " + quillery::TrigramTable(k) + ";";
  struct Case {
    const char* name;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"as-made", ""},
      {"insert",
       "INSERT INTO books(type, title, author) VALUES ('epub', 'Qzvbench New ' || "
       "hex(randomblob(4)), 'Other');"},
      {"delete", "DELETE FROM books WHERE id = (SELECT MIN(id) + 5 FROM books);"},
      {"update",
       "UPDATE books SET title = 'Qzvbench Renamed' WHERE id = (SELECT MIN(id) + 9 FROM books);"},
      {"stale-stats",
       "ANALYZE sqlite_schema; DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 "
       "SELECT 'books', name, '1000 1' FROM sqlite_master WHERE type = 'index' AND "
       "tbl_name = 'books'; INSERT INTO sqlite_stat1 VALUES ('books', NULL, '1000');"},
      {"no-stats", "ANALYZE sqlite_schema; DELETE FROM sqlite_stat1;"},
      {"hostile",
       "ANALYZE sqlite_schema; DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 SELECT "
       "'books', name, '100000000 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1' FROM "
       "sqlite_master WHERE type = 'index' AND tbl_name = 'books'; INSERT INTO "
       "sqlite_stat1 VALUES ('books', NULL, '1');"},
      {"no-search", dropSearch},
  };
  std::printf(
      "| case | open(), cold (ms) | warm (ms, median of %d) | search data ready (s) | upkeep done "
      "(s) | quillery-cli info (ms) |\n|---|---|---|---|---|---|\n",
      runs);
  for (const Case& c : cases) {
    if (skip == c.name) continue;
    if (!c.sql.empty()) Run(path, c.sql);
    DropFromPageCache(path);
    const double cold = OpenOnce(path);
    std::vector<double> warm;
    for (int r = 0; r < runs; ++r) warm.push_back(OpenOnce(path));
    double infoMs = 0;
    if (!cli.empty()) {
      const auto start = Clock::now();
      const std::string command = "'" + cli + "' --db '" + path + "' info > /dev/null";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "quillery-cli info failed\n");
      infoMs = Ms(Clock::now() - start);
    }
    // The background upkeep, to the end (not part of any opening's time).
    const auto start = Clock::now();
    double ready = -1;
    if (waitForUpkeep) {
      CatalogDatabase db(path);
      db.open();
      while (!quillery::DerivedDataReady(db))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ready = Ms(Clock::now() - start) / 1000.0;
      quillery::WaitForDerivedData(db, 3600 * 1000);
      db.close();
    }
    const double upkeep = waitForUpkeep ? Ms(Clock::now() - start) / 1000.0 : -1;
    std::printf("| %s | %.0f | %.0f | %.2f | %.1f | %.0f |\n", c.name, cold, Median(warm), ready,
                upkeep, infoMs);
    std::fflush(stdout);
  }
  return 0;
}
