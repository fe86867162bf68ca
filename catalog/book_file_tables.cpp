// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/book_file_tables.h"

#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"

namespace quillery {

namespace {

// Looks the name up in the main schema, so objects in the TEMP schema are not found. A failed
// query also reads as "not there".
bool Exists(CatalogDatabase& db, const char* type, const char* name) {
  bool found = false;
  if (db.query("SELECT 1 FROM sqlite_master WHERE type=" + SqlQuote(type) +
               " AND name=" + SqlQuote(name) + ";")) {
    found = db.nextRow();
  }
  db.finishQuery();
  return found;
}

}  // namespace

bool HaveBookFileTables(CatalogDatabase& db) { return Exists(db, "table", "book_files"); }

bool EnsureBookFileTables(CatalogDatabase& db) {
  // A complete catalogue returns here without a write.
  if (HaveBookFileTables(db) && Exists(db, "table", "import_folders") &&
      Exists(db, "trigger", kBookFilesTrigger) && Exists(db, "index", "idx_book_files_path") &&
      Exists(db, "index", "idx_book_files_size_hash")) {
    return true;
  }
  // A savepoint, so that it also nests in a transaction someone left open.
  if (!db.execute("SAVEPOINT book_file_tables;")) return false;
  if (db.execute(kBookFilesTableStatements) && db.execute(kBookFilesTriggerStatement) &&
      db.execute("RELEASE book_file_tables;")) {
    return true;
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it closes it,
  // or the transaction would stay open.
  db.execute("ROLLBACK TO book_file_tables;");
  db.execute("RELEASE book_file_tables;");
  return false;
}

bool BeforeClearingBooks(CatalogDatabase& db) {
  return db.execute(std::string("DROP TRIGGER IF EXISTS ") + kBookFilesTrigger + ";");
}

bool AfterClearingBooks(CatalogDatabase& db) {
  if (!HaveBookFileTables(db)) return true;
  // The trigger comes back last, after both tables are emptied. A failure on the way leaves it
  // dropped, so the caller must roll back on false.
  return db.execute("DELETE FROM book_files;") &&
         (!Exists(db, "table", "import_folders") || db.execute("DELETE FROM import_folders;")) &&
         db.execute(kBookFilesTriggerStatement);
}

}  // namespace quillery
