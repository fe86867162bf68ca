// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One statement of its own on the catalogue's connection, beside the connection's current query:
// for work that reads several result sets at once or needs what the connection's accessors do not
// offer (blobs, a value's storage class). SQLite serialises each call on the connection itself.
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quillery {

class CatalogDatabase;

class Statement {
 public:
  Statement(CatalogDatabase& db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False when the statement could not be prepared or a step failed.
  bool ok() const { return stmt_ != nullptr && !failed_; }
  // The next row; false once the rows are done (never starts the statement over).
  bool next();
  // Runs the statement to its end; false when it fails.
  bool run();

  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string_view blob(int column) const;
  // SQLite's storage class of the value (SQLITE_NULL, SQLITE_TEXT, ...).
  int type(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool started_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace quillery
