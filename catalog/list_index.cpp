// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/list_index.h"

#include <string>

#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"

namespace quillery {

// Compares the definition text SQLite has stored with the header's and rebuilds the index only
// when they differ; a match costs one lookup.
void EnsureListIndex(CatalogDatabase& db) {
  // SQLite keeps the statement as written, less "IF NOT EXISTS".
  std::string wanted = kListIndexStatement;
  const std::string clause = "IF NOT EXISTS ";
  wanted.erase(wanted.find(clause), clause.size());
  wanted.pop_back();  // the ";"
  std::string stored;
  bool found = false;
  if (db.query("SELECT sql FROM sqlite_master WHERE type='index' AND name=" + SqlQuote(kListIndex) +
               ";") &&
      db.nextRow()) {
    stored = db.columnText(0);
    found = true;
  }
  // Ended before the DROP below, which SQLite refuses while a SELECT is still open.
  db.finishQuery();
  if (found && stored == wanted) return;
  // IF NOT EXISTS checks the name alone, so without this drop the old definition would stay.
  if (found) db.execute("DROP INDEX IF EXISTS " + std::string(kListIndex) + ";");
  db.execute(kListIndexStatement);
}

}  // namespace quillery
