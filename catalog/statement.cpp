// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/statement.h"

#include <sqlite3.h>

#include "catalog/catalog_database.h"

namespace quillery {

Statement::Statement(CatalogDatabase& db, const std::string& sql) : db_(db.handle()) {
  if (!db_ || PrepareStatement(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
                  SQLITE_OK) {
    // A null stmt_ is what makes ok() and next() return false after a failed preparation.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::next() {
  if (!stmt_ || finished_) return false;
  const int rc = started_ ? sqlite3_step(stmt_) : FirstStep(db_, stmt_);
  started_ = true;
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) failed_ = true;
  // Rows done and a failed step both end it for good: another sqlite3_step() could run the
  // statement again from its start.
  finished_ = true;
  return false;
}

bool Statement::run() {
  while (next()) {
  }
  return ok();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after sqlite3_column_text(), which may convert the value and change
  // its size.
  return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

// The view points into SQLite's own memory, so it must be copied before the next step, a
// conversion of the same column or the statement's destruction. NULL and a zero-length blob both
// give an empty view; type() tells them apart.
std::string_view Statement::blob(int column) const {
  const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return b ? std::string_view(b, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string_view();
}

int Statement::type(int column) const { return sqlite3_column_type(stmt_, column); }

}  // namespace quillery
