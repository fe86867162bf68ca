#include "catalog/search_index.h"

#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"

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
//
// Deletions do not touch the index. An index entry of a deleted row only makes that id a
// candidate that the search then does not find, so results stay exact; and with no delete
// trigger SQLite keeps emptying the catalogue a quick truncation instead of a per-row walk
// through every thumbnail. The entries left behind are dropped with the first insert into an
// empty catalogue, and by the opening when they pile up.
std::string BuildScript() {
  const std::string cols = Columns("");
  const std::string newCols = Columns("new.");
  const std::string oldCols = Columns("old.");
  // Contentless: the rows' texts stay only in `books`; the index holds just the trigrams.
  return "DROP TRIGGER IF EXISTS books_fts_ai;"
         "DROP TRIGGER IF EXISTS books_fts_ad;"
         "DROP TRIGGER IF EXISTS books_fts_au;"
         "DROP TRIGGER IF EXISTS books_fts_insert;"
         "DROP TRIGGER IF EXISTS books_fts_update;"
         "DROP TABLE IF EXISTS books_fts;"
         "CREATE VIRTUAL TABLE books_fts USING fts5(" + cols +
         ", content='', tokenize='trigram');"
         "INSERT INTO books_fts(rowid, " + cols + ") SELECT id, " + cols + " FROM books;"
         "CREATE TRIGGER books_fts_insert AFTER INSERT ON books BEGIN "
         "INSERT INTO books_fts(books_fts) SELECT 'delete-all' "
         "WHERE NOT EXISTS (SELECT 1 FROM books WHERE id <> new.id); "
         "INSERT INTO books_fts(rowid, " + cols + ") VALUES (new.id, " + newCols + "); END;"
         // Only changes to indexed columns touch the index: storing a thumbnail does not.
         "CREATE TRIGGER books_fts_update AFTER UPDATE OF id, " + cols + " ON books BEGIN "
         "INSERT INTO books_fts(books_fts, rowid, " + cols + ") VALUES ('delete', old.id, " +
         oldCols + "); "
         "INSERT INTO books_fts(rowid, " + cols + ") VALUES (new.id, " + newCols + "); END;";
}

long long Scalar(CatalogDatabase& db, const std::string& sql) {
  long long value = -1;
  if (db.query(sql) && db.nextRow()) value = db.columnInteger64(0);
  db.finishQuery();
  return value;
}

bool Build(CatalogDatabase& db) {
  if (!db.execute("BEGIN IMMEDIATE;")) return false;
  if (db.execute(BuildScript()) && db.execute("COMMIT;")) return true;
  db.execute("ROLLBACK;");
  return false;
}

}  // namespace

void EnsureListIndex(CatalogDatabase& db) {
  // SQLite keeps the statement as written, less "IF NOT EXISTS".
  std::string wanted = kListIndexStatement;
  const std::string clause = "IF NOT EXISTS ";
  wanted.erase(wanted.find(clause), clause.size());
  wanted.pop_back();  // the ";"
  std::string stored;
  bool found = false;
  if (db.query("SELECT sql FROM sqlite_master WHERE type='index' AND name=" +
               SqlQuote(kListIndex) + ";") &&
      db.nextRow()) {
    stored = db.columnText(0);
    found = true;
  }
  db.finishQuery();
  if (found && stored == wanted) return;
  if (found) db.execute("DROP INDEX IF EXISTS " + std::string(kListIndex) + ";");
  db.execute(kListIndexStatement);
}

bool SearchIndexReady(CatalogDatabase& db) {
  return Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name='books_fts') "
                    "OR (type='trigger' AND name IN ('books_fts_insert', 'books_fts_update'));") ==
         3;
}

void EnsureSearchIndex(CatalogDatabase& db) {
  if (!SearchIndexReady(db)) {
    Build(db);
    return;
  }
  // Entries of deleted books: all of them after the catalogue was emptied, else rebuild once
  // they make up a tenth of the index (each one costs a little on every search that hits it).
  const long long books = Scalar(db, "SELECT COUNT(*) FROM books;");
  const long long indexed = Scalar(db, "SELECT COUNT(*) FROM books_fts_docsize;");
  if (books < 0 || indexed < 0) return;
  if (books == 0 && indexed > 0) {
    db.execute("INSERT INTO books_fts(books_fts) VALUES('delete-all');");
  } else if (indexed - books > 1000 && indexed - books > books / 10) {
    Build(db);
  }
}

}  // namespace quillery
