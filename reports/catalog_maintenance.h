// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Backup and emptying of the whole catalogue.
#include <string>

#include "catalog/catalog_database.h"
#include "catalog/write_failure.h"
#include "reports/job_progress.h"
#include "reports/output_file.h"

namespace quillery {

// Suggested backup name: the date stamp + "_qy_books_backup.db".
std::string SuggestedBackupName(const std::string& dateStamp);

// A standalone copy of the open catalogue at the path, exactly as chosen (no extension added),
// replacing a regular file there. Made with SQLite's online backup so rows still in the write-ahead
// log are included; the catalogue's connection stays open and runs no statement. The copy takes
// the catalogue file's permission bits (and its owner where allowed). False when the catalogue is
// not open, cannot be read, the destination cannot be written, or it is refused (the catalogue
// itself, a folder, a device); failureText, when given, receives the error box's text, with the
// reason for a refused destination.
// `job`, when given, counts the pages copied and can stop the copy (false, and nothing left
// behind). May run on any thread: the catalogue is read through a read-only connection of the
// backup's own.
bool BackupCatalogTo(CatalogDatabase& db, const std::string& destination,
                     std::string* failureText = nullptr, JobProgress* job = nullptr);

inline constexpr const char* kBackupSuccessTitle = "Success!";
std::string BackupSuccessText(const std::string& path);
std::string BackupFailureText(const std::string& path);

// Deletes every row and every derived entry, then compacts the file and folds the write-ahead log
// into it, so nothing of the books stays in any file of the catalogue. False when the rows could
// not be deleted, with SQLite's reason in *failure when one is wanted.
bool ClearCatalogRows(CatalogDatabase& db, WriteFailure* failure = nullptr);
// "Could not delete the books: " + SQLite's reason + "\n".
std::string ClearFailureText(const std::string& reason);

inline constexpr const char* kClearQuestion =
    "Doing this will permanently delete all of the entries in your Book Catalog, including "
    "metadata and cover thumbnails.\n\nAre you sure you want to continue?\n";

}  // namespace quillery
