// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Our own tables beside `books`, which stays as every other program knows it:
// - book_files: the file each imported book came from (one row per book), its path as the bytes
//   the file system gave, its size, modification time and a hash of its content;
// - import_folders: the folders the user has imported from, newest first, at most
//   kRememberedFolderLimit.
// An ordinary trigger in the file forgets a book's record when the book is deleted, by whatever
// program deletes it. A catalogue from before these tables has none; everything that reads them
// takes a missing table for "no record".
#include <string>

namespace quillery {

class CatalogDatabase;

inline constexpr int kRememberedFolderLimit = 20;

inline constexpr const char* kBookFilesTableStatements =
    "CREATE TABLE IF NOT EXISTS book_files (book_id INTEGER PRIMARY KEY, path BLOB NOT NULL, "
    "size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, hash TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_book_files_size_hash ON book_files(size, hash);"
    "CREATE INDEX IF NOT EXISTS idx_book_files_path ON book_files(path);"
    "CREATE TABLE IF NOT EXISTS import_folders (path BLOB PRIMARY KEY, used INTEGER NOT NULL);";
// The trigger alone, since emptying the catalogue drops and recreates it: with a delete
// trigger on `books`, SQLite could no longer empty the table by truncating it.
inline constexpr const char* kBookFilesTrigger = "book_files_forget";
inline constexpr const char* kBookFilesTriggerStatement =
    "CREATE TRIGGER IF NOT EXISTS book_files_forget AFTER DELETE ON books BEGIN "
    "DELETE FROM book_files WHERE book_id = old.id; END;";

// Creates whatever of the tables, indexes and trigger is missing, in one transaction. The
// writers' opening calls it; false when the catalogue refused (the tables are then absent).
bool EnsureBookFileTables(CatalogDatabase& db);

// Whether the catalogue has the book_files table (a catalogue from before it, opened only to
// be read, has not).
bool HaveBookFileTables(CatalogDatabase& db);

// Within the caller's transaction or savepoint: every record and remembered folder gone, the
// trigger back in place. For emptying the catalogue, around its "DELETE FROM books;": call
// BeforeClearingBooks first (drops the trigger), then AfterClearingBooks. Each is a no-op on a
// catalogue without the tables. False on failure.
bool BeforeClearingBooks(CatalogDatabase& db);
bool AfterClearingBooks(CatalogDatabase& db);

}  // namespace quillery
