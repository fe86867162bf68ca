// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/search_index.h"

#include <sqlite3.h>

#include "catalog/book_file_tables.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "catalog/statement.h"
#include "catalog/unicode_text.h"
#include "catalog/write_failure.h"

namespace quillery {

// --- names and formats ----------------------------------------------------------------------

std::string TrigramTable(int partition) { return "books_fts_" + std::to_string(partition); }

int TrigramPartition(std::int64_t id) {
  return static_cast<int>(static_cast<std::uint64_t>(id) & (kTrigramPartitions - 1));
}

std::string SearchIndexColumnList(const char* prefix) {
  std::string out;
  for (std::size_t i = 0; i < kIndexedColumnCount; ++i) {
    if (i) out += ", ";
    out += prefix;
    out += IndexedColumn(i).indexColumn;
  }
  return out;
}

std::string EncodeColumnMasks(const std::vector<unsigned>& masks) {
  std::string blob;
  for (unsigned m : masks) {
    blob.push_back(static_cast<char>(m & 0xFF));
    blob.push_back(static_cast<char>((m >> 8) & 0xFF));
  }
  return blob;
}

std::optional<std::vector<unsigned>> DecodeColumnMasks(std::string_view blob, std::size_t phrases) {
  if (blob.size() != phrases * 2) return std::nullopt;
  std::vector<unsigned> masks(phrases);
  for (std::size_t i = 0; i < phrases; ++i) {
    masks[i] = static_cast<unsigned char>(blob[2 * i]) |
               (static_cast<unsigned>(static_cast<unsigned char>(blob[2 * i + 1])) << 8);
  }
  return masks;
}

std::optional<std::uint64_t> CharacterSignature(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // As LIKE and GLOB read the value: up to a NUL, a letter's bit set by any character that
  // folds to it, "other" for every character that is not an ASCII letter or digit itself.
  std::string_view text = *value;
  text = text.substr(0, text.find('\0'));
  std::uint64_t sig = std::uint64_t{1} << kPresentBit;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t raw = ReadCharacter(text, i);
    const char32_t c = FoldCharacter(raw);
    if (c >= U'a' && c <= U'z') sig |= std::uint64_t{1} << (c - U'a');
    if (c >= U'0' && c <= U'9') sig |= std::uint64_t{1} << (26 + c - U'0');
    const bool asciiAlnum = (raw >= U'a' && raw <= U'z') || (raw >= U'A' && raw <= U'Z') ||
                            (raw >= U'0' && raw <= U'9');
    if (!asciiAlnum) sig |= std::uint64_t{1} << kOtherCharacterBit;
  }
  return sig;
}

std::uint64_t NeededCharacters(std::string_view word) {
  std::uint64_t need = std::uint64_t{1} << kPresentBit;
  for (std::size_t i = 0; i < word.size();) {
    const char32_t raw = ReadCharacter(word, i);
    if (raw == U'%' || raw == U'_') continue;
    // Only ASCII folds to ASCII, and every character that folds to a letter sets its bit.
    const char32_t c = FoldCharacter(raw);
    if (c >= U'a' && c <= U'z') {
      need |= std::uint64_t{1} << (c - U'a');
    } else if (c >= U'0' && c <= U'9') {
      need |= std::uint64_t{1} << (26 + c - U'0');
    } else {
      need |= std::uint64_t{1} << kOtherCharacterBit;
    }
  }
  return need;
}

// --- the index's auxiliary function ---------------------------------------------------------

namespace {

void ColumnsOfEachPhrase(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                         int /*argc*/, sqlite3_value** /*argv*/) {
  const int phrases = api->xPhraseCount(fts);
  std::vector<unsigned> masks(static_cast<std::size_t>(phrases), 0);
  for (int i = 0; i < phrases; ++i) {
    Fts5PhraseIter iter;
    int column = -1;
    if (api->xPhraseFirstColumn(fts, i, &iter, &column) != SQLITE_OK) {
      sqlite3_result_error(ctx, "cannot read the phrase's columns", -1);
      return;
    }
    while (column >= 0) {
      if (column < 16) masks[static_cast<std::size_t>(i)] |= 1u << column;
      api->xPhraseNextColumn(fts, &iter, &column);
    }
  }
  const std::string blob = EncodeColumnMasks(masks);
  sqlite3_result_blob(ctx, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

bool RegisterColumnsFunction(sqlite3* db) {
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

}  // namespace

namespace {

// char_signature(value): the value's integer of the character table, from the same text that
// LOWER() gives the search (a BLOB's bytes, a number's digits).
void SignatureFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const auto* z = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view text(z ? z : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(*CharacterSignature(text)));
}

}  // namespace

bool RegisterSearchIndexFunctions(sqlite3* db) {
  const bool unicode = RegisterUnicodeFunctions(db);
  const bool signature =
      sqlite3_create_function_v2(db, "char_signature", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 SignatureFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
  return RegisterColumnsFunction(db) && unicode && signature;
}

// --- building and keeping current -----------------------------------------------------------

namespace {

// Objects of earlier versions: triggers in the file that wrote an FTS5 table (so a program
// without the module could not write) and the unpartitioned index.
constexpr const char* kFormerObjects =
    "DROP TRIGGER IF EXISTS books_fts_ai;"
    "DROP TRIGGER IF EXISTS books_fts_ad;"
    "DROP TRIGGER IF EXISTS books_fts_au;"
    "DROP TRIGGER IF EXISTS books_fts_insert;"
    "DROP TRIGGER IF EXISTS books_fts_update;"
    "DROP TRIGGER IF EXISTS books_chars_insert;"
    "DROP TRIGGER IF EXISTS books_chars_clear;"
    "DROP TRIGGER IF EXISTS books_chars_update;"
    "DROP TABLE IF EXISTS books_fts;";

// The TEMP objects: two views through which one book's values enter or leave every derived table
// (an INSERT into them routes the values by id), and the three triggers on `books`.
constexpr const char* kFeedView = "books_derived_feed";
constexpr const char* kDropView = "books_derived_drop";
constexpr const char* kBookTriggers[] = {"books_derived_insert", "books_derived_update",
                                         "books_derived_delete"};

std::string Folded(const char* prefix) {
  std::string out;
  for (std::size_t i = 0; i < kIndexedColumnCount; ++i) {
    out += ", fold_case(";
    out += prefix;
    out += IndexedColumn(i).indexColumn;
    out += ")";
  }
  return out;
}

std::string Signatures(const char* prefix) {
  std::string out;
  for (std::size_t i = 0; i < kIndexedColumnCount; ++i) {
    out += ", char_signature(" + std::string(prefix) + IndexedColumn(i).indexColumn + ")";
  }
  return out;
}

std::string PartitionTest(const char* prefix, int k) {
  return " WHERE (" + std::string(prefix) + "id & " + std::to_string(kTrigramPartitions - 1) +
         ") = " + std::to_string(k) + ";";
}

std::string TempObjectsScript() {
  const std::string cols = SearchIndexColumnList();
  std::string s;
  for (const char* view : {kFeedView, kDropView}) {
    s += "CREATE TEMP VIEW IF NOT EXISTS " + std::string(view) + "(id, " + cols + ") AS SELECT NULL";
    for (std::size_t i = 0; i < kIndexedColumnCount; ++i) s += ", NULL";
    s += ";";
  }
  // Entering: the folded texts into the book's partition, its signatures into the table (after
  // removing any entry left under its id, so the INSERT can never conflict).
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_feed_in INSTEAD OF INSERT ON " +
       std::string(kFeedView) + " BEGIN ";
  for (int k = 0; k < kTrigramPartitions; ++k) {
    s += "INSERT INTO " + TrigramTable(k) + "(rowid, " + cols + ") SELECT new.id" +
         Folded("new.") + PartitionTest("new.", k);
  }
  s += "DELETE FROM books_chars WHERE id = new.id; INSERT INTO books_chars(id, " + cols +
       ") VALUES (new.id" + Signatures("new.") + "); END;";
  // Leaving: the contentless index forgets a book given the texts it was given.
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_drop_in INSTEAD OF INSERT ON " +
       std::string(kDropView) + " BEGIN ";
  for (int k = 0; k < kTrigramPartitions; ++k) {
    s += "INSERT INTO " + TrigramTable(k) + "(" + TrigramTable(k) + ", rowid, " + cols +
         ") SELECT 'delete', new.id" + Folded("new.") + PartitionTest("new.", k);
  }
  s += "DELETE FROM books_chars WHERE id = new.id; END;";
  const std::string newValues = "new.id, " + SearchIndexColumnList("new.");
  const std::string oldValues = "old.id, " + SearchIndexColumnList("old.");
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_insert AFTER INSERT ON main.books BEGIN "
       "INSERT INTO books_derived_feed VALUES (" + newValues + "); "
       "UPDATE books_changes SET derived = derived + 1; END;";
  // Storing a thumbnail does not touch the derived data.
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_update AFTER UPDATE OF id, " + cols +
       " ON main.books BEGIN "
       "INSERT INTO books_derived_drop VALUES (" + oldValues + "); "
       "INSERT INTO books_derived_feed VALUES (" + newValues + "); "
       "UPDATE books_changes SET derived = derived + 1; END;";
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_delete AFTER DELETE ON main.books BEGIN "
       "INSERT INTO books_derived_drop VALUES (" + oldValues + "); END;";
  return s;
}

// The tables and the file's counting triggers, empty. The counting triggers name no module and
// no constraint, so no conflict clause of the outer statement can make them fail or skip.
std::string TablesScript() {
  const std::string cols = SearchIndexColumnList();
  std::string s;
  for (int k = 0; k < kTrigramPartitions; ++k) {
    s += "DROP TABLE IF EXISTS " + TrigramTable(k) + ";";
    // Contentless: the index holds trigrams only, never the texts.
    s += "CREATE VIRTUAL TABLE " + TrigramTable(k) + " USING fts5(" + cols +
         ", content='', tokenize='trigram');";
  }
  s += "DROP TABLE IF EXISTS books_chars;"
       "CREATE TABLE books_chars(id INTEGER PRIMARY KEY, " + cols + ");"
       "DROP TRIGGER IF EXISTS books_changes_insert;"
       "DROP TRIGGER IF EXISTS books_changes_update;"
       "DROP TABLE IF EXISTS books_changes;"
       "CREATE TABLE books_changes(counted INTEGER, derived INTEGER);"
       "INSERT INTO books_changes VALUES (0, 0);"
       "CREATE TRIGGER books_changes_insert AFTER INSERT ON books BEGIN "
       "UPDATE books_changes SET counted = counted + 1; END;"
       "CREATE TRIGGER books_changes_update AFTER UPDATE OF id, " + cols + " ON books BEGIN "
       "UPDATE books_changes SET counted = counted + 1; END;";
  return s;
}

// Every book's values through the feed. The columns stored after the thumbnail come from the
// listing index where there is one.
bool FillFromBooks(CatalogDatabase& db) {
  const std::string cols = SearchIndexColumnList();
  if (db.execute("INSERT INTO books_derived_feed SELECT b.id, b.title, b.author, b.description, "
                 "x.tags, x.genre, b.isbn, x.identifier, x.language, x.rights, b.notes FROM books "
                 "AS x INDEXED BY idx_books_list CROSS JOIN books AS b ON b.id = x.id;"))
    return true;
  return db.execute("INSERT INTO books_derived_feed SELECT id, " + cols + " FROM books;");
}

long long Scalar(CatalogDatabase& db, const std::string& sql) {
  long long value = -1;
  if (db.query(sql) && db.nextRow()) value = db.columnInteger64(0);
  db.finishQuery();
  return value;
}

void DropTempObjects(CatalogDatabase& db) {
  for (const char* t : kBookTriggers) db.execute("DROP TRIGGER IF EXISTS temp." + std::string(t) + ";");
}

bool Build(CatalogDatabase& db) {
  if (!db.execute("BEGIN IMMEDIATE;")) return false;
  if (db.execute(TablesScript()) && db.execute(TempObjectsScript()) && FillFromBooks(db) &&
      db.execute("UPDATE books_changes SET derived = counted;") && db.execute("COMMIT;"))
    return true;
  db.execute("ROLLBACK;");
  DropTempObjects(db);
  return false;
}

// Whether every table and file trigger of the present form exists.
bool TablesPresent(CatalogDatabase& db) {
  std::string names = "'books_chars', 'books_changes'";
  for (int k = 0; k < kTrigramPartitions; ++k) names += ", '" + TrigramTable(k) + "'";
  return Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name IN (" +
                        names + ")) OR (type='trigger' AND name IN ('books_changes_insert', "
                        "'books_changes_update'));") == kTrigramPartitions + 4;
}

// Whether the derived data holds what the file holds: no insert or update it has not taken in,
// and the same books (a count and a membership test catch rows added or removed by a program
// that ran with triggers off, or deleted by another program).
bool InStep(CatalogDatabase& db) {
  if (Scalar(db, "SELECT COUNT(*) FROM books_changes;") != 1) return false;
  if (Scalar(db, "SELECT counted = derived FROM books_changes;") != 1) return false;
  const long long books = Scalar(db, "SELECT COUNT(*) FROM books;");
  const long long entries = Scalar(db, "SELECT COUNT(*) FROM books_chars;");
  if (books < 0 || books != entries) return false;
  // With the counts equal, the two sets of ids are the same when every book has its entry. Asked
  // this way round, SQLite walks the ids in a small index of `books` and looks each one up in the
  // character table; the other way round it walks the rows of `books` themselves, thumbnails and
  // all (0.85 s against 0.14 s at 100,000 books, at every opening).
  return Scalar(db, "SELECT COUNT(*) FROM books b WHERE EXISTS (SELECT 1 FROM books_chars c "
                    "WHERE c.id = b.id);") == books;
}

}  // namespace

void EnsureDerivedData(CatalogDatabase& db) {
  if (db.readOnly()) {
    // A reader builds nothing: data in step serves its searches (its TEMP triggers only mark
    // it ready, as it writes no book), and searches without it read the table and find the same.
    // The checks read one snapshot, so that a writer's commit between them cannot pass them.
    const bool snapshot = db.execute("BEGIN;");
    const bool inStep = TablesPresent(db) && InStep(db);
    if (snapshot) db.execute("COMMIT;");
    if (inStep) db.execute(TempObjectsScript());
    return;
  }
  if (Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('books_fts', "
                 "'books_fts_insert', 'books_chars_insert');") > 0) {
    if (db.execute("BEGIN IMMEDIATE;")) {
      if (!db.execute(kFormerObjects) || !db.execute("COMMIT;")) db.execute("ROLLBACK;");
    }
  }
  if (TablesPresent(db) && InStep(db) && db.execute(TempObjectsScript())) return;
  DropTempObjects(db);
  Build(db);
}

bool DerivedDataReady(CatalogDatabase& db) {
  return Scalar(db, "SELECT COUNT(*) FROM temp.sqlite_master WHERE type='trigger' AND name IN "
                    "('books_derived_insert', 'books_derived_update', 'books_derived_delete');") ==
         3;
}

bool PurgeDeletedBook(CatalogDatabase& db, std::int64_t id) {
  if (!DerivedDataReady(db)) return true;
  const std::string table = TrigramTable(TrigramPartition(id));
  return db.execute("INSERT INTO " + table + "(" + table + ") VALUES('optimize');");
}

bool DeleteAllBooksAndDerivedData(CatalogDatabase& db, WriteFailure* failure) {
  ConnectionHold hold(db);
  // Tables left from an earlier opening hold texts too, kept current or not.
  const bool derived = TablesPresent(db);
  const bool transactionBefore = db.inTransaction();
  if (!db.execute("SAVEPOINT clear_catalogue;")) {
    KeepFailure(db, failure);
    return false;
  }
  DropTempObjects(db);
  // The books' file records go too, and their trigger is out of the way of the truncation.
  bool ok = BeforeClearingBooks(db) && db.execute("DELETE FROM books;") && AfterClearingBooks(db);
  if (ok && derived) {
    for (int k = 0; k < kTrigramPartitions && ok; ++k) {
      ok = db.execute("INSERT INTO " + TrigramTable(k) + "(" + TrigramTable(k) +
                      ") VALUES('delete-all');");
    }
    ok = ok && db.execute("DELETE FROM books_chars;") &&
         db.execute("UPDATE books_changes SET derived = counted;") &&
         db.execute(TempObjectsScript());
  }
  if (ok && db.execute("RELEASE clear_catalogue;")) return true;
  KeepFailure(db, failure);
  AbandonSavepoint(db, "clear_catalogue", transactionBefore);
  if (derived) db.execute(TempObjectsScript());
  return false;
}

}  // namespace quillery
