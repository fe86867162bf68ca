// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One dropped file → at most one new row of `books` (and its thumbnail).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_database.h"
#include "import/book_files.h"
#include "import/book_metadata.h"
#include "import/import_reporter.h"

namespace quillery {

// What became of one file, so that the batch can count what it stored and the command line
// can say so in its exit status.
enum class ImportOutcome {
  NotABook,   // an extension no reader takes: nothing written
  Duplicate,  // the catalogue already holds the book
  Inserted,   // a new row (in the open transaction, until the batch commits it)
  Failed,     // the insert failed; the "Error!" message has been shown
  Located,    // the catalogue already holds the book, and now records this file as its own
};

// Reads the file with the reader its extension names, completes the record, skips a book the
// catalogue already holds, inserts the row and stores its thumbnail. Database failures go to
// the reporter as "Error!" messages; nothing else is reported.
//
// The book's file record (book_files) goes in with the row, in one savepoint: never one without
// the other. A book counts as held when its file's size and hash equal those recorded for a book
// still in the catalogue (whatever its title now), or when the rule for duplicates (same title,
// author and type) finds it. A held book whose record is missing or points at a file no longer
// there (or at this path, since changed) gets this file's record: Located. A file the catalogue
// records unchanged (same path, size and modification time) is held without being read.
ImportOutcome ImportFile(CatalogDatabase& db, const std::string& path, ImportReporter& reporter);

// The steps of ImportFile after the reader: defaults, duplicate test, cuts, INSERT, thumbnail.
// The record's type must be set. Releases the record's cover bytes.
ImportOutcome StoreBook(CatalogDatabase& db, const std::string& path, BookMetadata& book,
                        ImportReporter& reporter);

// One file read and its thumbnail made, ready for the catalogue: the part of ImportFile that
// needs no database, so that a pool of threads can do it ahead of the batch's one writer.
struct PreparedBook {
  BookMetadata book;  // as the reader left it, cover bytes released
  std::optional<std::string> thumbnail;
  bool isBook = false;  // a reader takes the extension
  // The file's size, modification time and hash, taken on the reading thread; nothing when it
  // could not be read whole.
  std::optional<FileIdentity> file;
  // Not read at all: the catalogue recorded this very file, unchanged, for a book it holds.
  bool recordedUnchanged = false;
};

// Thread-safe for different files (the PDF reader aside: see the import worker).
PreparedBook PrepareBook(const std::string& path);

// PrepareBook, except that a file the catalogue records unchanged is not read (only looked up:
// the catalogue is read, never written). For the reading threads of a batch.
PreparedBook PrepareBookFor(CatalogDatabase& db, const std::string& path);

// The rest of ImportFile for a prepared file: the same statements, messages and outcome as
// ImportFile gives for that file.
ImportOutcome StorePreparedBook(CatalogDatabase& db, const std::string& path,
                                PreparedBook& prepared, ImportReporter& reporter);

// The text after the path's last ".", scanning back from the end; empty when a space or "/"
// comes first, or when the "." directly follows a "/" or "\". Not lower-cased.
std::string FileExtension(std::string_view path);
// True when a reader reads files with this path's extension (in any case): the one list of the
// formats, which the folder walk asks too.
bool HasReader(std::string_view path);

// The file name (after the last "/") without its last "." and what follows it.
std::string FileTitle(std::string_view path);

}  // namespace quillery
