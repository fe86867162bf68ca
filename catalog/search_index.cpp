#include "catalog/search_index.h"

#include "catalog/catalog_database.h"

#include <sqlite3.h>

#include <vector>

#include "catalog/sql_text.h"

namespace quillery {

std::string SearchIndexColumnList(const char* prefix) {
  std::string out;
  for (const char* c : kSearchIndexColumns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

namespace {

// The whole index: table, contents, triggers. Run inside one transaction so a catalogue never
// keeps an index without its triggers (which would go stale) or triggers without a full index.
//
// Deletions do not touch the index. An index entry of a deleted row only makes that id a
// candidate that the search then does not find, so results stay exact; and with no delete
// trigger SQLite keeps emptying the catalogue a quick truncation instead of a per-row walk
// through every thumbnail. The entries left behind are dropped with the first insert into an
// empty catalogue, and by the opening when they pile up.
std::string BuildScript() {
  const std::string cols = SearchIndexColumnList("");
  const std::string newCols = SearchIndexColumnList("new.");
  const std::string oldCols = SearchIndexColumnList("old.");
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

namespace {

void ColumnsOfEachPhrase(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                         int /*argc*/, sqlite3_value** /*argv*/) {
  const int phrases = api->xPhraseCount(fts);
  std::vector<unsigned char> masks(static_cast<std::size_t>(phrases) * 2, 0);
  for (int i = 0; i < phrases; ++i) {
    Fts5PhraseIter iter;
    int column = -1;
    unsigned mask = 0;
    if (api->xPhraseFirstColumn(fts, i, &iter, &column) != SQLITE_OK) {
      sqlite3_result_error(ctx, "cannot read the phrase's columns", -1);
      return;
    }
    while (column >= 0) {
      if (column < 16) mask |= 1u << column;
      api->xPhraseNextColumn(fts, &iter, &column);
    }
    masks[static_cast<std::size_t>(i) * 2] = static_cast<unsigned char>(mask & 0xFF);
    masks[static_cast<std::size_t>(i) * 2 + 1] = static_cast<unsigned char>(mask >> 8);
  }
  sqlite3_result_blob(ctx, masks.data(), static_cast<int>(masks.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool RegisterSearchIndexFunctions(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1);", -1, &stmt, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) return false;
  return api->xCreateFunction(api, kColumnsFunction, nullptr, ColumnsOfEachPhrase, nullptr) ==
         SQLITE_OK;
}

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

namespace {

// The signature of one value, as LIKE and GLOB see it (both stop at a NUL, as the search does).
std::string CharacterSignature(const std::string& value) {
  std::string sig;
  auto add = [&](const std::string& term, int bit) {
    if (!sig.empty()) sig += " + ";
    sig += "((" + term + ") << " + std::to_string(bit) + ")";
  };
  for (int k = 0; k < 26; ++k)
    add(value + " LIKE '%" + std::string(1, static_cast<char>('a' + k)) + "%'", k);
  for (int d = 0; d < 10; ++d)
    add(value + " LIKE '%" + std::string(1, static_cast<char>('0' + d)) + "%'", 26 + d);
  add(value + " GLOB '*[^a-zA-Z0-9]*'", kOtherCharacterBit);
  add("length(" + value + ") >= 0", kPresentBit);  // NULL for a NULL value, as are the others
  return sig;
}

std::string Signatures(const char* prefix) {
  std::string out;
  for (const char* c : kSearchIndexColumns) {
    if (!out.empty()) out += ", ";
    out += CharacterSignature(std::string(prefix) + c);
  }
  return out;
}

std::string CharacterTableScript() {
  const std::string cols = SearchIndexColumnList("");
  return "DROP TRIGGER IF EXISTS books_chars_insert;"
         "DROP TRIGGER IF EXISTS books_chars_clear;"
         "DROP TRIGGER IF EXISTS books_chars_update;"
         "DROP TABLE IF EXISTS books_chars;"
         "CREATE TABLE books_chars(id INTEGER PRIMARY KEY, " + cols + ");"
         "INSERT INTO books_chars(id, " + cols + ") SELECT id, " + Signatures("") +
         " FROM books;"
         "CREATE TRIGGER books_chars_insert AFTER INSERT ON books BEGIN "
         "INSERT OR REPLACE INTO books_chars(id, " + cols + ") VALUES (new.id, " +
         Signatures("new.") + "); END;"
         // Entries of deleted books go with the first insert into an empty catalogue. A trigger
         // of its own, as its condition is only tested once per insert this way (a condition in
         // the DELETE would be tested on every entry of the table, on every insert).
         "CREATE TRIGGER books_chars_clear AFTER INSERT ON books "
         "WHEN NOT EXISTS (SELECT 1 FROM books WHERE id <> new.id) BEGIN "
         "DELETE FROM books_chars WHERE id <> new.id; END;"
         "CREATE TRIGGER books_chars_update AFTER UPDATE OF id, " + cols + " ON books BEGIN "
         "INSERT OR REPLACE INTO books_chars(id, " + cols + ") VALUES (new.id, " +
         Signatures("new.") + "); END;";
}

bool BuildCharacterTable(CatalogDatabase& db) {
  if (!db.execute("BEGIN IMMEDIATE;")) return false;
  if (db.execute(CharacterTableScript()) && db.execute("COMMIT;")) return true;
  db.execute("ROLLBACK;");
  return false;
}

}  // namespace

bool CharacterTableReady(CatalogDatabase& db) {
  return Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name='books_chars') "
                    "OR (type='trigger' AND name IN ('books_chars_insert', 'books_chars_clear', "
                    "'books_chars_update'));") == 4;
}

void EnsureCharacterTable(CatalogDatabase& db) {
  if (!CharacterTableReady(db)) {
    BuildCharacterTable(db);
    return;
  }
  const long long books = Scalar(db, "SELECT COUNT(*) FROM books;");
  const long long rows = Scalar(db, "SELECT COUNT(*) FROM books_chars;");
  if (books < 0 || rows < 0) return;
  if (books == 0 && rows > 0) {
    db.execute("DELETE FROM books_chars;");
  } else if (rows - books > 1000 && rows - books > books / 10) {
    BuildCharacterTable(db);
  }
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
