#include "catalog/search_index.h"

#include "catalog/catalog_database.h"

namespace quillery {

namespace {

std::string Columns(const char* prefix) {
  std::string out;
  for (const char* c : kSearchIndexColumns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

// The whole index: table, contents, triggers. Run inside one transaction so a catalogue never
// keeps an index without its triggers (which would go stale) or triggers without a full index.
std::string BuildScript() {
  const std::string cols = Columns("");
  const std::string newCols = Columns("new.");
  const std::string oldCols = Columns("old.");
  // Contentless: the rows' texts stay only in `books`; the index holds just the trigrams.
  return "DROP TRIGGER IF EXISTS books_fts_ai;"
         "DROP TRIGGER IF EXISTS books_fts_ad;"
         "DROP TRIGGER IF EXISTS books_fts_au;"
         "DROP TABLE IF EXISTS books_fts;"
         "CREATE VIRTUAL TABLE books_fts USING fts5(" + cols +
         ", content='', tokenize='trigram');"
         "INSERT INTO books_fts(rowid, " + cols + ") SELECT id, " + cols + " FROM books;"
         "CREATE TRIGGER books_fts_ai AFTER INSERT ON books BEGIN "
         "INSERT INTO books_fts(rowid, " + cols + ") VALUES (new.id, " + newCols + "); END;"
         "CREATE TRIGGER books_fts_ad AFTER DELETE ON books BEGIN "
         "INSERT INTO books_fts(books_fts, rowid, " + cols + ") VALUES ('delete', old.id, " +
         oldCols + "); END;"
         // Only changes to indexed columns touch the index: storing a thumbnail does not.
         "CREATE TRIGGER books_fts_au AFTER UPDATE OF id, " + cols + " ON books BEGIN "
         "INSERT INTO books_fts(books_fts, rowid, " + cols + ") VALUES ('delete', old.id, " +
         oldCols + "); "
         "INSERT INTO books_fts(rowid, " + cols + ") VALUES (new.id, " + newCols + "); END;";
}

}  // namespace

bool SearchIndexReady(CatalogDatabase& db) {
  long long found = 0;
  if (db.query("SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name='books_fts') OR "
               "(type='trigger' AND name IN ('books_fts_ai', 'books_fts_ad', 'books_fts_au'));") &&
      db.nextRow()) {
    found = db.columnInteger64(0);
  }
  db.finishQuery();
  return found == 4;
}

void EnsureSearchIndex(CatalogDatabase& db) {
  if (SearchIndexReady(db)) return;
  if (!db.execute("BEGIN IMMEDIATE;")) return;
  if (db.execute(BuildScript())) {
    if (db.execute("COMMIT;")) return;
  }
  db.execute("ROLLBACK;");
}

}  // namespace quillery
