// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The catalogue file read and written with SQLite alone, on a connection of its own, as another
// program would (for the test programs that link SQLite).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace quillery::test {

// Runs the statements; an error fails the test (its message said).
inline void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(path.c_str(), &db);
  char* error = nullptr;
  const int rc =
      opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
  const std::string message = error ? error : db ? sqlite3_errmsg(db) : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << path << ": " << message << "\n" << sql;
}

// One integer read on a read-only connection; -1 when there is none.
inline long long RawScalar(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  long long v = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

}  // namespace quillery::test
