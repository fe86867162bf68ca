// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_maintenance.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "catalog/search_index.h"
#include "reports/output_file.h"

namespace quillery {

std::string SuggestedBackupName(const std::string& dateStamp) {
  return dateStamp + "_qy_books_backup.db";
}

namespace {

// Pages copied a step; between steps the job may be stopped and its progress is told.
constexpr int kBackupStepPages = 1024;

}  // namespace

bool BackupCatalogTo(CatalogDatabase& db, const std::string& destination, std::string* failureText,
                     JobProgress* job) {
  if (failureText) *failureText = BackupFailureText(destination);
  if (!db.isOpen() || destination.empty()) return false;
  struct stat source {};
  if (::stat(db.path().c_str(), &source) != 0) return false;

  // The copy is made beside the destination and moved over it whole, so a failure never leaves
  // a half-written database under the chosen name. The catalogue's permission bits, so a private
  // catalogue gives a private copy, but always readable and writable by its owner: a read-only
  // catalogue would otherwise give a copy that cannot even be reopened to be written, and every
  // backup of it would fail.
  OutputFile out;
  if (!out.Open(db.path(), destination, kBackupTempPrefix,
                static_cast<mode_t>((source.st_mode & 07777) | S_IRUSR | S_IWUSR))) {
    if (failureText && out.refusal() != OutputRefusal::None) {
      *failureText += "\n" + OutputRefusalReason(out.refusal());
    }
    return false;
  }
  if (::chown(out.tempPath().c_str(), source.st_uid, source.st_gid) != 0) {
    // Only the superuser may give a file away; the permission bits still apply.
  }

  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(out.tempPath().c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(copy);
    return false;
  }
  // The copy is thrown away whole if anything fails, so it needs no journal of its own (which
  // a killed run would leave beside it).
  sqlite3_exec(copy, "PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr);
  // Read through a connection of the backup's own, inside one read transaction: rows still in
  // the write-ahead log are included, the window's connection is never held, and the copy is
  // of one state of the catalogue even while an import commits beside it. A file that cannot be
  // opened a second time is read through the catalogue's connection.
  CatalogueReader reader(db.path());
  sqlite3* from = reader.handle() ? reader.handle() : db.handle();
  const bool ownRead =
      reader.handle() && sqlite3_exec(from, "BEGIN; SELECT count(*) FROM sqlite_schema;", nullptr,
                                      nullptr, nullptr) == SQLITE_OK;
  if (job && reader.handle()) job->Watch(from);
  bool done = false;
  if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", from, "main")) {
    int rc;
    int waits = 0;
    // Another process may hold the catalogue briefly; give it up to ten seconds.
    for (;;) {
      rc = sqlite3_backup_step(backup, job ? kBackupStepPages : -1);
      if (job) {
        job->SetTotal(sqlite3_backup_pagecount(backup));
        job->SetDone(sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup));
        if (job->Cancelled()) break;
      }
      if (rc == SQLITE_OK) continue;
      if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++waits <= 200) {
        sqlite3_sleep(50);
        continue;
      }
      break;
    }
    done = rc == SQLITE_DONE && !(job && job->Cancelled());
    if (sqlite3_backup_finish(backup) != SQLITE_OK) done = false;
  }
  if (ownRead) sqlite3_exec(from, "COMMIT;", nullptr, nullptr, nullptr);
  if (job) job->Watch(copy);
  // A copy of a damaged catalogue is no backup: check it before saying it is done.
  if (done) {
    sqlite3_stmt* check = nullptr;
    done = sqlite3_prepare_v2(copy, "PRAGMA quick_check;", -1, &check, nullptr) == SQLITE_OK &&
           sqlite3_step(check) == SQLITE_ROW && sqlite3_column_text(check, 0) &&
           std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok" &&
           sqlite3_step(check) == SQLITE_DONE;
    sqlite3_finalize(check);
  }
  if (job) job->Watch(nullptr);
  if (sqlite3_close(copy) != SQLITE_OK) done = false;
  if (job && job->Cancelled()) return false;
  return done && out.Commit();
}

std::string BackupSuccessText(const std::string& path) {
  return "A Book Catalog database backup was created at:\n" + path + "\n";
}

std::string BackupFailureText(const std::string& path) {
  return "Could not back up your Book Catalog database to:\n" + path;
}

bool ClearCatalogRows(CatalogDatabase& db, WriteFailure* failure) {
  ConnectionHold hold(db);
  const bool deleted = DeleteAllBooksAndDerivedData(db, failure);
  db.execute("VACUUM;");
  db.execute("PRAGMA optimize;");
  db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
  return deleted;
}

std::string ClearFailureText(const std::string& reason) {
  return "Could not delete the books: " + reason + "\n";
}

}  // namespace quillery
