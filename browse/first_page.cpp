// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/first_page.h"

#include <sqlite3.h>

namespace quillery {
namespace {

std::string Text(sqlite3_stmt* st, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, column)))
           : std::string();
}

}  // namespace

std::optional<FirstPageOfOrder> ReadFirstPage(sqlite3* db, int sortNumber, std::size_t count) {
  const std::string orderBy = SortOrderBy(sortNumber);
  if (!db || orderBy.empty()) return std::nullopt;
  FirstPageOfOrder page;
  page.sortNumber = sortNumber;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM books;", -1, &st, nullptr) != SQLITE_OK ||
      sqlite3_step(st) != SQLITE_ROW) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  page.total = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);

  // The order's first ids: only the key and the id are read, so SQLite scans the smallest index
  // holding the key and keeps the best `count` as it goes.
  std::vector<std::int64_t> ids;
  const std::string top = "SELECT id FROM books ORDER BY " + orderBy + ", id ASC LIMIT " +
                          std::to_string(count) + ";";
  if (sqlite3_prepare_v2(db, top.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::nullopt;

  // Each one's listed fields by its id, from the listing index where the file has it (the
  // table's row would be read through its thumbnail).
  const char* byId = "SELECT type, title, author FROM books INDEXED BY idx_books_list WHERE id = ?1;";
  if (sqlite3_prepare_v2(db, byId, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, title, author FROM books WHERE id = ?1;", -1, &st,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::nullopt;
    }
  }
  for (std::int64_t id : ids) {
    sqlite3_bind_int64(st, 1, id);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      page.books.push_back(ListedBook{id, Text(st, 0), Text(st, 1), Text(st, 2)});
      rc = sqlite3_step(st);
    }
    sqlite3_reset(st);
    // A book gone between the two statements (another program's deletion): the page is not
    // the order's, so none is given.
    if (rc != SQLITE_DONE || page.books.empty() || page.books.back().id != id) {
      sqlite3_finalize(st);
      return std::nullopt;
    }
  }
  sqlite3_finalize(st);
  return page;
}

std::size_t& FirstPageReader::From() {
  static std::size_t from = 200000;
  return from;
}

FirstPageReader::FirstPageReader(std::string path, int sortNumber, std::size_t count,
                                 std::function<void(FirstPageOfOrder)> done)
    : sortNumber_(sortNumber) {
  thread_ = std::thread([this, path = std::move(path), sortNumber, count, done = std::move(done)] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
    sqlite3_busy_timeout(db, 2000);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = db;
    }
    std::optional<FirstPageOfOrder> page;
    // Read in one transaction, so the count and the page are of the same moment.
    if (!stop_ && sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK) {
      page = ReadFirstPage(db, sortNumber, count);
      sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = nullptr;
    }
    sqlite3_close_v2(db);
    if (page && !stop_) done(std::move(*page));
  });
}

FirstPageReader::~FirstPageReader() {
  stop_ = true;
  {
    // Under the lock: the worker closes its connection only after letting go of it here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (reading_) sqlite3_interrupt(reading_);
  }
  thread_.join();
}

}  // namespace quillery
