// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where each book's file is: the record the import keeps beside `books`, the check that finds
// moved and missing files, and the folders the user has imported from.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_database.h"

namespace quillery {

// The file a book was imported from, as recorded in our own table beside `books`.
struct BookFileRecord {
  std::int64_t bookId = 0;
  std::string path;             // absolute, the bytes the file system gave (may be non-UTF-8)
  std::int64_t size = 0;        // bytes
  std::int64_t modifiedNs = 0;  // st_mtim, nanoseconds since the epoch
  std::string hash;             // XXH3-128 of the whole file, 32 lower-case hex digits
};

// The book's record, or nothing when the catalogue does not know its file.
std::optional<BookFileRecord> ReadBookFile(CatalogDatabase& db, std::int64_t bookId);

// What a file is now: its size and modification time, and the hash of its content.
struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::string hash;
};

// Reads the whole regular file with bounded reads (never mapped: it may shrink under us) and
// hashes it. Nothing when it cannot be opened or read, is not a regular file, or changed twice
// while it was read.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// XXH3-128 of the bytes, as a record holds it.
std::string ContentHash(std::string_view bytes);

// The path as a record holds it: absolute (the working folder before a relative one), with
// "//" and "/./" collapsed and no trailing "/". ".." stays, since a link may stand before it.
std::string RecordedPath(const std::string& path);

// Writes (or replaces) the book's record, in the caller's transaction if one is open.
bool WriteBookFile(CatalogDatabase& db, const BookFileRecord& record);

// Whether the catalogue records this very file, unchanged (the same absolute path, size and
// modification time), for a book it still holds: a rescan then skips it without reading it.
bool RecordedUnchanged(CatalogDatabase& db, const std::string& path);

enum class BookFileState { Unchanged, Changed, Missing, Relinked, NoRecord };

struct BookFileCheckEntry {
  std::int64_t bookId = 0;
  std::string title;
  std::string path;     // the recorded path (for Relinked: the new one)
  std::string oldPath;  // Relinked only: where it was
  BookFileState state = BookFileState::Missing;
};

struct BookFileCheckResult {
  std::int64_t found = 0;          // unchanged
  std::int64_t changed = 0;        // size or modification time differ from the record
  std::int64_t missing = 0;        // not found, not relinked
  std::int64_t relinked = 0;       // found elsewhere by size and hash; the record now points there
  std::int64_t withoutRecord = 0;  // books with no file record
  std::vector<BookFileCheckEntry> entries;  // the changed, missing and relinked books, id order
  bool cancelled = false;
  bool failed = false;  // the catalogue could not be read or a relink could not be written
  std::string error;    // SQLite's message when failed
};

// Checks every recorded file (exists, size, modification time) on the calling thread. Missing
// files are looked for in `relinkFolders` and the remembered import folders (same size, then same
// hash) and relinked. Never deletes anything from the catalogue. `progress` is called now and then
// with (checked, total); `cancel` is polled between files.
BookFileCheckResult CheckBookFiles(CatalogDatabase& db,
                                   const std::vector<std::string>& relinkFolders,
                                   const std::function<void(std::int64_t, std::int64_t)>& progress,
                                   const std::atomic<bool>& cancel);

// The folders the user has imported from (newest first, at most 20), kept in the catalogue.
std::vector<std::string> RememberedFolders(CatalogDatabase& db);

// Remembers the folder of each path of an import list (the folder a path names, or the folder
// of the file it names; paths naming nothing are passed over). The first path's folder ends up
// newest, so a rescan keeps the order. False when the catalogue refused the write.
bool RememberImportFolders(CatalogDatabase& db, const std::vector<std::string>& paths);

// The import list that rescans the remembered folders that still exist, newest first; empty
// when there are none.
std::vector<std::string> RescanList(CatalogDatabase& db);

}  // namespace quillery
