// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A write of several statements on the shared connection, and the reason it failed. The reason is
// taken the moment a statement fails: the clean-up that follows (a rollback, a release) succeeds
// and leaves nothing of the failure in the connection's last error.
#include <sqlite3.h>

#include <string>

#include "catalog/catalog_database.h"

namespace quillery {

struct WriteFailure {
  int code = SQLITE_OK;  // SQLite's primary result code
  std::string message;   // SQLite's words for it
};

// The calling thread's last failure on the connection, kept in *failure when one is wanted.
inline void KeepFailure(CatalogDatabase& db, WriteFailure* failure) {
  if (failure) *failure = {db.lastErrorCode(), db.lastError()};
}

// Keeps the connection to the calling thread for a sequence of statements: the import worker
// shares it, and its statements would otherwise run inside our savepoint (and a rollback of
// ours would take its rows too). SQLite's connection mutex is recursive, so the statements
// inside take it again freely.
class ConnectionHold {
 public:
  explicit ConnectionHold(CatalogDatabase& db) : ConnectionHold(db.handle()) {}
  // The same on a raw connection (none: nothing is held).
  explicit ConnectionHold(sqlite3* handle) : m_(handle ? sqlite3_db_mutex(handle) : nullptr) {
    if (m_) sqlite3_mutex_enter(m_);
  }
  ~ConnectionHold() {
    if (m_) sqlite3_mutex_leave(m_);
  }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  sqlite3_mutex* m_;
};

// Undoes what a failed sequence did since "SAVEPOINT name;". A savepoint that opened the
// transaction may outlive a failed RELEASE (its COMMIT), holding the write lock: then the
// transaction is rolled back too.
inline void AbandonSavepoint(CatalogDatabase& db, const std::string& name, bool transactionBefore) {
  db.execute("ROLLBACK TO " + name + ";");
  db.execute("RELEASE " + name + ";");
  if (!transactionBefore && db.inTransaction()) db.execute("ROLLBACK;");
}

}  // namespace quillery
