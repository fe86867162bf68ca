// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/search_index.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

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

std::string PairTable(int partition) { return "books_pairs_" + std::to_string(partition); }

namespace {

// Lower-case hexadecimal without leading zeros ("0" for zero), as printf's %x writes it; by hand,
// as a build writes millions of them.
void AppendHex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void AppendPairToken(std::string& out, char32_t a, char32_t b) {
  AppendHex(out, static_cast<std::uint32_t>(a));
  out.push_back('x');
  AppendHex(out, static_cast<std::uint32_t>(b));
}

bool Pairable(char32_t c) { return c != U' ' && !IsIllFormedByte(c); }

}  // namespace

std::string CharacterPairs(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  std::vector<std::uint64_t> pairs;
  char32_t previous = U' ';
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = FoldCharacter(ReadCharacter(value, i));
    if (Pairable(previous) && Pairable(c))
      pairs.push_back((static_cast<std::uint64_t>(previous) << 32) | c);
    previous = c;
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::string out;
  out.reserve(pairs.size() * 6);
  for (std::uint64_t p : pairs) {
    if (!out.empty()) out += ' ';
    AppendPairToken(out, static_cast<char32_t>(p >> 32), static_cast<char32_t>(p & 0xFFFFFFFF));
  }
  return out;
}

std::optional<std::string> PairToken(std::string_view run) {
  if (run.find('\0') != std::string_view::npos) return std::nullopt;
  char32_t c[2];
  std::size_t i = 0;
  for (char32_t& one : c) {
    if (i >= run.size()) return std::nullopt;
    one = FoldCharacter(ReadCharacter(run, i));
    if (!Pairable(one)) return std::nullopt;
  }
  if (i != run.size()) return std::nullopt;
  std::string token;
  AppendPairToken(token, c[0], c[1]);
  return token;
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

// char_pairs(value): the value's tokens of the pair index, from the same text as above.
void PairsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const auto* z = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string pairs = CharacterPairs(
      std::string_view(z ? z : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, pairs.data(), static_cast<int>(pairs.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool RegisterSearchIndexFunctions(sqlite3* db) {
  const bool unicode = RegisterUnicodeFunctions(db);
  const bool signature =
      sqlite3_create_function_v2(db, "char_signature", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 SignatureFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
  const bool pairs = sqlite3_create_function_v2(
                         db, "char_pairs", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                         nullptr, PairsFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
  return RegisterColumnsFunction(db) && unicode && signature && pairs;
}

// --- building and keeping current -----------------------------------------------------------
//
// The file holds, beside the derived tables, a few small record tables written by ordinary
// triggers (plain SQL, no module, no constraint), so that every program's writes are noted:
// - books_dirty: one row per insert, update of a searched column, or delete of a book, with the
//   searched values the book had before (the contentless index forgets a book only given the
//   texts it was given);
// - books_change_count: how many rows of `books` anyone changed (`everyone`), and how many of
//   them this program changed (`ours`, counted by TEMP triggers of our connections);
// - books_derived_parts: each partition's state (complete, being built up to an id, or to be
//   made afresh, or complete but for its pair table, being built alone up to an id), and
//   books_derived_state: the form of the derived data, and whether the character table is to be
//   made afresh.
// Our connection applies its own changes at once (a TEMP trigger on books_dirty); whatever it
// cannot apply at once (another program's changes, a partition being built) waits in books_dirty
// for the upkeep thread, which also builds partitions in small slices. Until nothing waits, the
// search answers by its plain query.

namespace {

constexpr int kForm = 4;
constexpr const char* kLowestId = "-9223372036854775808";
// kPairsPending: the trigram table and the character table are complete, and the pair table is
// being built (up to `upto`), alone.
enum PartState { kComplete = 0, kBuilding = 1, kRecreate = 2, kPairsPending = 3 };

// Triggers of earlier versions that wrote an FTS5 table (so a program without the module could
// not write), and the former record table with its triggers.
constexpr const char* kFormerTriggers =
    "DROP TRIGGER IF EXISTS books_fts_ai;"
    "DROP TRIGGER IF EXISTS books_fts_ad;"
    "DROP TRIGGER IF EXISTS books_fts_au;"
    "DROP TRIGGER IF EXISTS books_fts_insert;"
    "DROP TRIGGER IF EXISTS books_fts_update;"
    "DROP TRIGGER IF EXISTS books_chars_insert;"
    "DROP TRIGGER IF EXISTS books_chars_clear;"
    "DROP TRIGGER IF EXISTS books_chars_update;"
    "DROP TRIGGER IF EXISTS books_changes_insert;"
    "DROP TRIGGER IF EXISTS books_changes_update;";

constexpr const char* kFeedView = "books_derived_feed";
constexpr const char* kDropView = "books_derived_drop";
constexpr const char* kApplyTrigger = "books_derived_apply";
constexpr const char* kOursTriggers[] = {"books_count_ours_insert", "books_count_ours_update",
                                         "books_count_ours_delete"};
constexpr const char* kFileTriggers[] = {"books_dirty_insert", "books_dirty_update",
                                         "books_dirty_delete", "books_count_update"};

// The primary result code of the calling thread's last failed Exec or Value, read at once (a
// later statement, a ROLLBACK say, clears the connection's own).
thread_local int tLastFailure = SQLITE_OK;

bool Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  tLastFailure = sqlite3_errcode(db) & 0xff;
  return false;
}

// Finalizes the statement: true when all its steps succeeded.
bool Finalized(sqlite3_stmt* stmt) {
  const int rc = sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) tLastFailure = rc & 0xff;
  return rc == SQLITE_OK;
}

// The first column of the first row; `otherwise` when the statement fails or has no row.
long long Value(sqlite3* db, const std::string& sql, long long otherwise = -1) {
  sqlite3_stmt* stmt = nullptr;
  long long v = otherwise;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) tLastFailure = sqlite3_errcode(db) & 0xff;
  sqlite3_finalize(stmt);
  return v;
}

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

std::string Pairs(const char* prefix) {
  std::string out;
  for (std::size_t i = 0; i < kIndexedColumnCount; ++i) {
    out += ", char_pairs(" + std::string(prefix) + IndexedColumn(i).indexColumn + ")";
  }
  return out;
}

std::string PartitionTest(const char* prefix, int k) {
  return " WHERE (" + std::string(prefix) + "id & " + std::to_string(kTrigramPartitions - 1) +
         ") = " + std::to_string(k) + ";";
}

// A partition's pair table enters or leaves with the trigram table, unless the pair table is
// being built alone and has not reached the book yet (it reads the book's present values then).
std::string PairPartitionTest(const char* prefix, int k) {
  const std::string id = std::string(prefix) + "id";
  return " WHERE (" + id + " & " + std::to_string(kTrigramPartitions - 1) +
         ") = " + std::to_string(k) +
         " AND NOT EXISTS (SELECT 1 FROM books_derived_parts AS p WHERE p.part = " +
         std::to_string(k) + " AND p.state = " + std::to_string(kPairsPending) + " AND " + id +
         " > p.upto);";
}

std::string PairDefinition(int k) {
  // The pairs need only which columns hold them, and no column sizes.
  return "CREATE VIRTUAL TABLE " + PairTable(k) + " USING fts5(" + SearchIndexColumnList() +
         ", content='', detail=column, columnsize=0, tokenize='ascii');";
}

std::string PartitionDefinition(int k) {
  // Contentless: the index holds trigrams only, never the texts.
  return "CREATE VIRTUAL TABLE " + TrigramTable(k) + " USING fts5(" + SearchIndexColumnList() +
         ", content='', tokenize='trigram');" + PairDefinition(k);
}

constexpr const char* kCharsDefinitionHead = "CREATE TABLE books_chars(id INTEGER PRIMARY KEY, ";

// The two views through which one book's values enter or leave every derived table (an INSERT
// into them routes the values by id). Each connection that writes derived data has them.
std::string TempViewsScript() {
  const std::string cols = SearchIndexColumnList();
  std::string s;
  for (const char* view : {kFeedView, kDropView}) {
    s +=
        "CREATE TEMP VIEW IF NOT EXISTS " + std::string(view) + "(id, " + cols + ") AS SELECT NULL";
    for (std::size_t i = 0; i < kIndexedColumnCount; ++i) s += ", NULL";
    s += ";";
  }
  // Entering: the folded texts into the book's partition, its signatures into the table (after
  // removing any entry left under its id, so the INSERT can never conflict).
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_feed_in INSTEAD OF INSERT ON " +
       std::string(kFeedView) + " BEGIN ";
  for (int k = 0; k < kTrigramPartitions; ++k) {
    s += "INSERT INTO " + TrigramTable(k) + "(rowid, " + cols + ") SELECT new.id" + Folded("new.") +
         PartitionTest("new.", k);
    s += "INSERT INTO " + PairTable(k) + "(rowid, " + cols + ") SELECT new.id" + Pairs("new.") +
         PairPartitionTest("new.", k);
  }
  s += "DELETE FROM books_chars WHERE id = new.id; INSERT INTO books_chars(id, " + cols +
       ") VALUES (new.id" + Signatures("new.") + "); END;";
  // Leaving: the contentless index forgets a book given the texts it was given.
  s += "CREATE TEMP TRIGGER IF NOT EXISTS books_derived_drop_in INSTEAD OF INSERT ON " +
       std::string(kDropView) + " BEGIN ";
  for (int k = 0; k < kTrigramPartitions; ++k) {
    s += "INSERT INTO " + TrigramTable(k) + "(" + TrigramTable(k) + ", rowid, " + cols +
         ") SELECT 'delete', new.id" + Folded("new.") + PartitionTest("new.", k);
    s += "INSERT INTO " + PairTable(k) + "(" + PairTable(k) + ", rowid, " + cols +
         ") SELECT 'delete', new.id" + Pairs("new.") + PairPartitionTest("new.", k);
  }
  s += "DELETE FROM books_chars WHERE id = new.id; END;";
  return s;
}

// One book's present values into the feed, read by its id (a rowid lookup whatever the
// statistics say). Used inside triggers, so it names no index that a catalogue may lack.
std::string FeedByIdSql(const std::string& id) {
  return "INSERT INTO books_derived_feed SELECT b.id, " + SearchIndexColumnList("b.") +
         " FROM books AS b WHERE b.id = " + id + ";";
}

// The same for the slices of a build: the columns stored after the thumbnail come from the
// listing index (found by its first column), the others from the row (found by its rowid), so
// that a build never reads the thumbnails. Each side is a lookup by the constant in a statement
// of its own: as a join (even a CROSS JOIN with both ids bound), statistics claiming a one-row
// table made SQLite scan the table once for each book.
// `into` is what the values enter, `wrap` a function applied to each (none when empty).
std::string FeedFromListIndexSql(const std::string& into = "books_derived_feed",
                                 const std::string& wrap = "") {
  std::string s = "INSERT INTO " + into + " SELECT b.id";
  for (std::size_t i = 0; i < kIndexedColumnCount; ++i) {
    const SearchedColumn& c = IndexedColumn(i);
    std::string value;
    if (c.longText || std::string_view(c.indexColumn) == "title" ||
        std::string_view(c.indexColumn) == "author" || std::string_view(c.indexColumn) == "isbn") {
      value = "b." + std::string(c.indexColumn);
    } else {
      value = "(SELECT x." + std::string(c.indexColumn) +
              " FROM books AS x INDEXED BY idx_books_list WHERE x.id = ?1)";
    }
    s += ", " + (wrap.empty() ? value : wrap + "(" + value + ")");
  }
  return s + " FROM books AS b WHERE b.id = ?1;";
}

// The same into one partition's pair table alone, while it is built beside a complete trigram
// table.
std::string PairFeedFromListIndexSql(int k) {
  return FeedFromListIndexSql(PairTable(k) + "(rowid, " + SearchIndexColumnList() + ")",
                              "char_pairs");
}
// Our connection's own changes, applied as they are noted, unless the book has an older change
// waiting (whose old values the index holds), its partition is not complete, or a new row's id
// already has entries (a REPLACE that removed a row without its delete trigger).
std::string ApplyTriggerScript() {
  return "CREATE TEMP TRIGGER IF NOT EXISTS " + std::string(kApplyTrigger) +
         " AFTER INSERT ON main.books_dirty WHEN "
         "(SELECT p.state FROM books_derived_parts AS p WHERE p.part = (new.id & " +
         std::to_string(kTrigramPartitions - 1) +
         ")) = 0 "
         "AND NOT EXISTS (SELECT 1 FROM books_dirty AS d INDEXED BY books_dirty_id WHERE "
         "d.id = new.id AND d.rowid < new.rowid) "
         "AND (new.had = 1 OR NOT EXISTS (SELECT 1 FROM books_chars AS c WHERE c.id = new.id)) "
         "BEGIN INSERT INTO books_derived_drop SELECT new.id, " +
         SearchIndexColumnList("new.") + " WHERE new.had = 1; " + FeedByIdSql("new.id") +
         " DELETE FROM books_dirty WHERE rowid = new.rowid; END;";
}

// Our own changes to `books`, counted, so that another program's can be told apart: in the
// file's count for every connection of this program, and in a TEMP count for this connection
// alone (another run of ours, the command line say, changes the books under this one too).
std::string OursTriggersScript() {
  const char* events[] = {"INSERT", "UPDATE", "DELETE"};
  std::string s =
      "CREATE TEMP TABLE IF NOT EXISTS books_change_mine(n INTEGER);"
      "INSERT INTO temp.books_change_mine SELECT 0 WHERE NOT EXISTS "
      "(SELECT 1 FROM temp.books_change_mine);";
  for (int i = 0; i < 3; ++i) {
    s += "CREATE TEMP TRIGGER IF NOT EXISTS " + std::string(kOursTriggers[i]) + " AFTER " +
         events[i] +
         " ON main.books BEGIN UPDATE books_change_count SET ours = ours + 1; "
         "UPDATE books_change_mine SET n = n + 1; END;";
  }
  return s;
}

std::string DirtyDeleteTrigger() {
  return "CREATE TRIGGER books_dirty_delete AFTER DELETE ON books BEGIN "
         "INSERT INTO books_dirty(id, had, " +
         SearchIndexColumnList() + ") VALUES (old.id, 1, " + SearchIndexColumnList("old.") +
         "); "
         "UPDATE books_change_count SET everyone = everyone + 1; END;";
}

// The record tables and the file's triggers. The triggers name no module and no constraint, so
// no conflict clause of the outer statement can make them fail or skip, and every program can
// write `books`.
std::string RecordTablesScript() {
  const std::string cols = SearchIndexColumnList();
  std::string s =
      "CREATE TABLE IF NOT EXISTS books_change_count(everyone INTEGER, ours INTEGER);"
      "INSERT INTO books_change_count SELECT 0, 0 WHERE NOT EXISTS "
      "(SELECT 1 FROM books_change_count);"
      "DROP TABLE IF EXISTS books_dirty;"
      "CREATE TABLE books_dirty(id, had, " +
      cols +
      ");"
      "CREATE INDEX books_dirty_id ON books_dirty(id);"
      "DROP TABLE IF EXISTS books_derived_parts;"
      "CREATE TABLE books_derived_parts(part INTEGER PRIMARY KEY, state INTEGER, upto INTEGER);"
      "DROP TABLE IF EXISTS books_derived_state;"
      "CREATE TABLE books_derived_state(form INTEGER, chars_reset INTEGER);";
  for (const char* t : kFileTriggers) s += "DROP TRIGGER IF EXISTS " + std::string(t) + ";";
  s += "CREATE TRIGGER books_dirty_insert AFTER INSERT ON books BEGIN "
       "INSERT INTO books_dirty(id, had) VALUES (new.id, 0); "
       "UPDATE books_change_count SET everyone = everyone + 1; END;";
  s += "CREATE TRIGGER books_dirty_update AFTER UPDATE OF id, " + cols +
       " ON books BEGIN "
       "INSERT INTO books_dirty(id, had, " +
       cols + ") VALUES (old.id, 1, " + SearchIndexColumnList("old.") +
       "); "
       "INSERT INTO books_dirty(id, had) SELECT new.id, 0 WHERE new.id IS NOT old.id; END;";
  s += "CREATE TRIGGER books_count_update AFTER UPDATE ON books BEGIN "
       "UPDATE books_change_count SET everyone = everyone + 1; END;";
  s += DirtyDeleteTrigger();
  return s;
}

std::string PartsRows(int state) {
  std::string s = "INSERT INTO books_derived_parts(part, state, upto) VALUES ";
  for (int k = 0; k < kTrigramPartitions; ++k) {
    s += (k ? ", (" : "(") + std::to_string(k) + ", " + std::to_string(state) + ", " + kLowestId +
         ")";
  }
  return s + ";";
}

// Whether the tables that earlier forms of the derived data held too (every trigram partition
// and the character table) all exist and can be read, and the unpartitioned index of an early
// version does not exist. Reading a partition's settings is enough to tell the damage that stops
// its module from starting.
bool EarlierTablesPresent(sqlite3* db) {
  std::string names = "'books_chars'";
  for (int k = 0; k < kTrigramPartitions; ++k) names += ", '" + TrigramTable(k) + "'";
  if (Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN (" + names +
                    ");") != kTrigramPartitions + 1 ||
      Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'books_fts';") != 0)
    return false;
  for (int k = 0; k < kTrigramPartitions; ++k) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT rowid FROM " + TrigramTable(k) + " LIMIT 0;";
    const bool readable = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                          sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    if (!readable) return false;
  }
  return Value(db, "SELECT COUNT(*) FROM (SELECT id FROM books_chars LIMIT 1);") >= 0;
}

bool FileTriggersPresent(sqlite3* db) {
  std::string names;
  for (const char* t : kFileTriggers) names += (names.empty() ? "'" : ", '") + std::string(t) + "'";
  return Value(db,
               "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND tbl_name='books' "
               "AND name IN (" +
                   names + ");") == static_cast<long long>(std::size(kFileTriggers));
}

bool SearchedColumnsPresent(sqlite3* db) {
  std::string names;
  for (std::size_t i = 0; i < kIndexedColumnCount; ++i)
    names += (i ? ", '" : "'") + std::string(IndexedColumn(i).indexColumn) + "'";
  return Value(db,
               "SELECT COUNT(DISTINCT lower(name)) FROM pragma_table_info('books') WHERE "
               "lower(name) IN (" +
                   names + ");") == static_cast<long long>(kIndexedColumnCount);
}

void DropApplyTrigger(sqlite3* db) {
  Exec(db, "DROP TRIGGER IF EXISTS temp." + std::string(kApplyTrigger) + ";");
}

struct Parts {
  bool ok = false;
  int state[kTrigramPartitions] = {};
  long long upto[kTrigramPartitions] = {};
  bool all(int s) const {
    for (int v : state)
      if (v != s) return false;
    return true;
  }
  int first(int s) const {
    for (int k = 0; k < kTrigramPartitions; ++k)
      if (state[k] == s) return k;
    return -1;
  }
};

Parts ReadParts(sqlite3* db) {
  Parts p;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT part, state, upto FROM books_derived_parts;", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return p;
  }
  int seen = 0;
  for (int k = 0; k < kTrigramPartitions; ++k) p.state[k] = kRecreate;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const long long k = sqlite3_column_int64(stmt, 0);
    if (k < 0 || k >= kTrigramPartitions) continue;
    const long long state = sqlite3_column_int64(stmt, 1);
    // A state this version does not know is made afresh.
    p.state[k] = state >= kComplete && state <= kPairsPending ? static_cast<int>(state) : kRecreate;
    p.upto[k] = sqlite3_column_int64(stmt, 2);
    ++seen;
  }
  p.ok = Finalized(stmt) && seen == kTrigramPartitions;
  return p;
}

bool SetPart(sqlite3* db, int k, int state, long long upto) {
  return Exec(db, "UPDATE books_derived_parts SET state = " + std::to_string(state) + ", upto = " +
                      std::to_string(upto) + " WHERE part = " + std::to_string(k) + ";");
}

// A prepared statement with one integer parameter, run to its end per id.
class Prepared {
 public:
  Prepared(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Prepared() { sqlite3_finalize(stmt_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  // Runs it for the id; true when it succeeded, *row telling whether it gave a row.
  bool run(long long id, bool* row = nullptr) {
    if (!stmt_) return false;
    sqlite3_reset(stmt_);
    sqlite3_bind_int64(stmt_, 1, id);
    int rc;
    bool any = false;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) any = true;
    if (row) *row = any;
    if (rc != SQLITE_DONE) tLastFailure = sqlite3_errcode(sqlite3_db_handle(stmt_)) & 0xff;
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool ListIndexPresent(sqlite3* db) {
  return Value(
             db,
             "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_books_list';") ==
         1;
}

// A partition's tables rewritten whole, so that no entry of a deleted book stays in the file.
std::string OptimizeSql(int k) {
  std::string s;
  for (const std::string& table : {TrigramTable(k), PairTable(k)})
    s += "INSERT INTO " + table + "(" + table + ") VALUES('optimize');";
  return s;
}

// Applies the changes waiting, oldest first, for up to `limit` books, inside the caller's write
// transaction. A book whose partition is not complete waits for the build (or is left to it when
// the build has not reached it yet). -1 on failure, else how many books were handled.
int ApplyWaitingChanges(sqlite3* db, Parts& parts, int limit) {
  struct Waiting {
    long long id, firstRow;
    bool had;
  };
  std::vector<Waiting> waiting;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db,
            ("SELECT rowid, id, had FROM books_dirty NOT INDEXED ORDER BY rowid LIMIT " +
             std::to_string(limit * 4) + ";")
                .c_str(),
            -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return -1;
    }
    std::unordered_set<long long> seen;
    while (sqlite3_step(stmt) == SQLITE_ROW && static_cast<int>(waiting.size()) < limit) {
      const long long id = sqlite3_column_int64(stmt, 1);
      if (!seen.insert(id).second) continue;
      waiting.push_back({id, sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 2) == 1});
    }
    if (!Finalized(stmt)) return -1;
  }
  if (waiting.empty()) return 0;
  Prepared drop(db, "INSERT INTO books_derived_drop SELECT id, " + SearchIndexColumnList() +
                        " FROM books_dirty WHERE rowid = ?1;");
  Prepared held(db, "SELECT 1 FROM books_chars WHERE id = ?1;");
  Prepared feed(db, FeedByIdSql("?1"));
  Prepared present(db, "SELECT 1 FROM books WHERE id = ?1;");
  Prepared clear(db, "DELETE FROM books_dirty INDEXED BY books_dirty_id WHERE id = ?1;");
  if (!drop.ok() || !held.ok() || !feed.ok() || !present.ok() || !clear.ok()) return -1;
  bool purge[kTrigramPartitions] = {};
  for (const Waiting& w : waiting) {
    const int k = TrigramPartition(w.id);
    const bool leftToBuild =
        parts.state[k] == kRecreate || (parts.state[k] == kBuilding && w.id > parts.upto[k]);
    if (!leftToBuild) {
      bool hadEntries = false;
      if (w.had) {
        if (!drop.run(w.firstRow)) return -1;
      } else if (!held.run(w.id, &hadEntries)) {
        return -1;
      }
      if (hadEntries) {
        // Entries under an id whose old texts nobody noted: the partition is made afresh.
        if (!SetPart(db, k, kRecreate, std::stoll(kLowestId))) return -1;
        parts.state[k] = kRecreate;
      } else {
        bool exists = false;
        if (!feed.run(w.id) || !present.run(w.id, &exists)) return -1;
        if (!exists) purge[k] = true;
      }
    }
    if (!clear.run(w.id)) return -1;
  }
  // Deleted means gone: the partitions that lost a book are rewritten without its trigrams and
  // pairs.
  for (int k = 0; k < kTrigramPartitions; ++k) {
    if (purge[k] && parts.state[k] != kRecreate && !Exec(db, OptimizeSql(k))) return -1;
  }
  return static_cast<int>(waiting.size());
}

// The next books of a partition being built, in id order, after the last one it has.
constexpr const char* kNextBooksOfPartition =
    "SELECT x.id FROM books AS x INDEXED BY idx_books_list WHERE x.id > ?1 AND (x.id & 31) = ?2 "
    "ORDER BY x.id";

// One slice of building: the next books in id order, each into its partition when that
// partition is being built and has not had it yet, for as long as `goOn` says (at least one
// book). False on failure; *done when the build ended.
bool BuildSlice(sqlite3* db, Parts& parts, int limit, bool* done,
                const std::function<bool()>& goOn) {
  // One partition at a time: each transaction then adds one larger segment to one partition,
  // instead of a few rows to every partition (32 small segments to write and merge).
  // Whole partitions first, then the pair tables built alone.
  int k = parts.first(kBuilding);
  const bool pairsAlone = k < 0;
  if (pairsAlone) k = parts.first(kPairsPending);
  *done = k < 0;
  if (k < 0) return true;
  // Books in id order through the listing index (SQLite keeps it in id order): a range of the
  // table itself, under statistics claiming a one-row table, became a scan and a sort. Without
  // the index nothing is built, and the search reads the table.
  if (!ListIndexPresent(db)) return false;
  Prepared feed(db, pairsAlone ? PairFeedFromListIndexSql(k) : FeedFromListIndexSql());
  std::vector<long long> ids;
  {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql =
        std::string(kNextBooksOfPartition) + " LIMIT " + std::to_string(limit) + ";";
    if (!feed.ok() || sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return false;
    }
    sqlite3_bind_int64(stmt, 1, parts.upto[k]);
    sqlite3_bind_int(stmt, 2, k);
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    if (!Finalized(stmt)) return false;
  }
  std::size_t fed = 0;
  while (fed < ids.size() && (fed == 0 || goOn())) {
    if (!feed.run(ids[fed])) return false;
    ++fed;
  }
  if (fed == ids.size() && static_cast<int>(ids.size()) < limit) {
    parts.state[k] = kComplete;
  } else if (fed > 0) {
    parts.upto[k] = ids[fed - 1];
  }
  if (!SetPart(db, k, parts.state[k], parts.upto[k])) return false;
  *done = parts.first(kBuilding) < 0 && parts.first(kPairsPending) < 0;
  return true;
}

// Drops one table of a partition. A table whose module cannot even be started (its settings
// damaged) cannot be dropped by DROP TABLE: its entry in the schema goes, and its shadow tables
// after it.
bool DropPartitionTable(sqlite3* db, const std::string& name) {
  if (Exec(db, "DROP TABLE IF EXISTS " + name + ";")) return true;
  int on = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, &on);
  const long long version = Value(db, "PRAGMA schema_version;");
  bool ok = version >= 0 &&
            Exec(db, "DELETE FROM sqlite_master WHERE type = 'table' AND name = " + SqlQuote(name) +
                         ";") &&
            Exec(db, "PRAGMA schema_version = " + std::to_string(version + 1) + ";");
  sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 0, &on);
  if (!ok) return false;
  for (const char* shadow : {"_data", "_idx", "_docsize", "_config", "_content"})
    ok = Exec(db, "DROP TABLE IF EXISTS " + name + shadow + ";") && ok;
  return ok;
}

bool DropPartition(sqlite3* db, int k) {
  return DropPartitionTable(db, TrigramTable(k)) && DropPartitionTable(db, PairTable(k));
}

constexpr const char* kBookIdsInOrder =
    "SELECT x.id FROM books AS x INDEXED BY idx_books_list ORDER BY x.id;";
constexpr const char* kEntryIdsInOrder =
    "SELECT c.id FROM books_chars AS c NOT INDEXED ORDER BY c.id;";

// Whether the character table and `books` hold the same ids, read in one snapshot with nothing
// waiting: 0 yes; 1 entries left for books that are gone (their partitions are made afresh);
// 2 books without entries (a program wrote with its triggers off: everything is made afresh);
// -1 when it could not tell.
int CompareIds(sqlite3* db) {
  // Both sets walked in id order side by side (the listing index is keyed by id first; the
  // character table is its own rowid order): two sequential reads, no lookup per book.
  if (!ListIndexPresent(db) || !Exec(db, "BEGIN;")) return -1;
  int result = 0;
  std::vector<long long> gone;
  if (const long long waiting = Value(db, "SELECT EXISTS (SELECT 1 FROM books_dirty NOT INDEXED);");
      waiting != 0) {
    result = waiting < 0 ? -1 : 3;  // 3: changes came in meanwhile, compared later
  } else {
    sqlite3_stmt* books = nullptr;
    sqlite3_stmt* chars = nullptr;
    if (sqlite3_prepare_v2(db, kBookIdsInOrder, -1, &books, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, kEntryIdsInOrder, -1, &chars, nullptr) != SQLITE_OK) {
      result = -1;
    } else {
      bool haveBook = sqlite3_step(books) == SQLITE_ROW;
      bool haveEntry = sqlite3_step(chars) == SQLITE_ROW;
      while (result == 0 && (haveBook || haveEntry)) {
        const long long book = haveBook ? sqlite3_column_int64(books, 0) : 0;
        const long long entry = haveEntry ? sqlite3_column_int64(chars, 0) : 0;
        if (haveBook && haveEntry && book == entry) {
          haveBook = sqlite3_step(books) == SQLITE_ROW;
          haveEntry = sqlite3_step(chars) == SQLITE_ROW;
        } else if (haveBook && (!haveEntry || book < entry)) {
          result = 2;  // a book without entries
        } else {
          gone.push_back(entry);
          if (gone.size() > 10000) result = 2;
          haveEntry = sqlite3_step(chars) == SQLITE_ROW;
        }
      }
    }
    if (!Finalized(books)) result = -1;
    if (!Finalized(chars)) result = -1;
  }
  Exec(db, "COMMIT;");
  if (result != 0 || gone.empty()) return result;
  // Entries left for books that are gone: their partitions are made afresh.
  if (!Exec(db, "BEGIN IMMEDIATE;")) return -1;
  bool ok = true;
  bool parts[kTrigramPartitions] = {};
  for (long long id : gone) {
    parts[TrigramPartition(id)] = true;
    ok = ok && Exec(db, "DELETE FROM books_chars WHERE id = " + std::to_string(id) + ";");
  }
  for (int k = 0; k < kTrigramPartitions && ok; ++k)
    if (parts[k]) ok = SetPart(db, k, kRecreate, std::stoll(kLowestId));
  if (!ok || !Exec(db, "COMMIT;")) {
    Exec(db, "ROLLBACK;");
    return -1;
  }
  return 1;
}

// Whether `books` and its indexes read as sound (only after damage was met: it reads them whole).
bool BooksSound(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  bool sound = false;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(books);", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sound = t && std::string_view(t) == "ok";
  }
  sqlite3_finalize(stmt);
  return sound;
}

bool MarkEverythingAfresh(sqlite3* db) {
  if (!Exec(db, "BEGIN IMMEDIATE;")) return false;
  if (Exec(db, "UPDATE books_derived_state SET chars_reset = 1;") &&
      Exec(db, "UPDATE books_derived_parts SET state = " + std::to_string(kRecreate) + ";") &&
      Exec(db, "COMMIT;"))
    return true;
  Exec(db, "ROLLBACK;");
  return false;
}

// The derived data's state as every reader sees it: complete, and no change waiting.
bool StateCurrent(sqlite3* db) {
  return Value(db,
               "SELECT (SELECT form = " + std::to_string(kForm) +
                   " AND chars_reset = 0 FROM books_derived_state) AND NOT EXISTS (SELECT 1 FROM "
                   "books_derived_parts WHERE state <> 0) AND (SELECT COUNT(*) FROM "
                   "books_derived_parts) = " +
                   std::to_string(kTrigramPartitions) +
                   " AND NOT EXISTS (SELECT 1 FROM books_dirty NOT INDEXED);",
               0) == 1;
}

bool ApplyTriggerInstalled(sqlite3* db) {
  return Value(db, "SELECT COUNT(*) FROM temp.sqlite_master WHERE type='trigger' AND name=" +
                       SqlQuote(kApplyTrigger) + ";") == 1;
}

}  // namespace

// --- the upkeep thread ----------------------------------------------------------------------

struct DerivedUpkeep::Impl {
  std::string path;
  std::thread thread;
  std::timed_mutex connection;  // the upkeep connection, used by the thread and catchUpNow()
  sqlite3* db = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false, woken = false;
  std::atomic<bool> ready{false}, settled{false}, broken{false}, givenUp{false};
  std::mutex listenerMutex;
  std::function<void(bool)> listener;
  long long dataVersion = -1;
  std::chrono::steady_clock::duration slice = std::chrono::milliseconds(40);  // a build's budget
  bool pause = false;  // a statement of ours waited: the next step waits a little
};

DerivedUpkeep::DerivedUpkeep(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
}

DerivedUpkeep::~DerivedUpkeep() { stop(); }

void DerivedUpkeep::setListener(std::function<void(bool)> listener) {
  std::lock_guard<std::mutex> lock(impl_->listenerMutex);
  impl_->listener = std::move(listener);
}

bool DerivedUpkeep::ready() const { return impl_->ready.load() && !impl_->broken.load(); }
bool DerivedUpkeep::settled() const { return impl_->settled.load() || impl_->givenUp.load(); }

void DerivedUpkeep::markBroken() {
  impl_->broken = true;
  impl_->settled = false;
  wake();
}

void DerivedUpkeep::wake() {
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->woken = true;
  }
  impl_->cv.notify_all();
}

void DerivedUpkeep::start() {
  if (impl_->thread.joinable()) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(impl_->path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    impl_->givenUp = true;
    return;
  }
  sqlite3_busy_timeout(db, 2000);
  RegisterSearchIndexFunctions(db);
  // Deleted means gone on this connection too; the rest as the app's own.
  Exec(db,
       "PRAGMA secure_delete=ON; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
       "PRAGMA cache_size=-8000;");
  Exec(db, TempViewsScript());
  impl_->db = db;
  impl_->thread = std::thread([this] { run(); });
}

void DerivedUpkeep::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->db) sqlite3_interrupt(impl_->db);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->db) {
    sqlite3_close_v2(impl_->db);
    impl_->db = nullptr;
  }
}

namespace {
using Clock = std::chrono::steady_clock;
// A build's transactions: short while the app writes, longer (fewer, larger segments to merge)
// while nothing of ours waits.
constexpr auto kSliceBudget = std::chrono::milliseconds(40);
constexpr auto kLongestSlice = std::chrono::milliseconds(400);

// How many times a statement of the app's connections waited for a lock.
std::atomic<unsigned> gWritersWaited{0};

// sqlite3_busy_timeout()'s waiting: growing sleeps until the time-out, now with each wait noted.
int NotingBusyHandler(void* timeout, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  gWritersWaited.fetch_add(1, std::memory_order_relaxed);
  const int limit = *static_cast<const int*>(timeout);
  int delay = kDelays[std::min(count, kSteps - 1)];
  const int prior =
      count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  if (prior + delay > limit) {
    delay = limit - prior;
    if (delay <= 0) return 0;
  }
  sqlite3_sleep(delay);
  return 1;
}
}  // namespace

void SetNotingBusyTimeout(sqlite3* db, const int* timeoutMs) {
  if (!timeoutMs || *timeoutMs <= 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    return;
  }
  sqlite3_busy_handler(db, NotingBusyHandler, const_cast<int*>(timeoutMs));
}

// One step of work in its own transaction: 1 when more may follow, 0 when nothing was left to
// do, -1 on failure.
int DerivedUpkeep::step(bool& compared) {
  sqlite3* db = impl_->db;
  if (impl_->broken.exchange(false)) {
    if (!MarkEverythingAfresh(db)) return -1;
    compared = true;  // everything is made afresh: nothing to compare
  }
  if (Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'books_fts';") > 0) {
    // The unpartitioned index of an early version.
    if (!Exec(db, "DROP TABLE IF EXISTS books_fts;")) return -1;
    return 1;
  }
  if (Value(db, "SELECT form FROM books_derived_state;") != kForm) return 0;
  Parts parts = ReadParts(db);
  if (!parts.ok) return -1;
  if (Value(db, "SELECT chars_reset FROM books_derived_state;") != 0) {
    impl_->ready = false;
    if (!Exec(db, "BEGIN IMMEDIATE;")) return -1;
    if (Exec(db, "DROP TABLE IF EXISTS books_chars;") &&
        Exec(db, kCharsDefinitionHead + SearchIndexColumnList() + ");") &&
        Exec(db, "UPDATE books_derived_parts SET state = " + std::to_string(kRecreate) + ";") &&
        Exec(db, "UPDATE books_derived_state SET chars_reset = 0;") && Exec(db, "COMMIT;"))
      return 1;
    Exec(db, "ROLLBACK;");
    return -1;
  }
  if (const int k = parts.first(kRecreate); k >= 0) {
    impl_->ready = false;
    if (!Exec(db, "BEGIN IMMEDIATE;")) return -1;
    if (DropPartition(db, k) && Exec(db, PartitionDefinition(k)) &&
        SetPart(db, k, kBuilding, std::stoll(kLowestId)) && Exec(db, "COMMIT;"))
      return 1;
    Exec(db, "ROLLBACK;");
    return -1;
  }
  const bool waiting = Value(db, "SELECT EXISTS (SELECT 1 FROM books_dirty NOT INDEXED);") != 0;
  if (waiting || !parts.all(kComplete)) {
    impl_->ready = false;
    if (!Exec(db, "BEGIN IMMEDIATE;")) return -1;
    const unsigned waitsBefore = gWritersWaited.load(std::memory_order_relaxed);
    auto nobodyWaits = [&] {
      return gWritersWaited.load(std::memory_order_relaxed) == waitsBefore;
    };
    const auto until = Clock::now() + impl_->slice;
    const std::function<bool()> goOn = [&] { return Clock::now() < until && nobodyWaits(); };
    bool ok = true;
    // Changes first: a slice of the build reads the books as they are once nothing waits.
    int applied = 0;
    while (ok && Clock::now() < until && (applied = ApplyWaitingChanges(db, parts, 64)) > 0) {
    }
    ok = applied >= 0;
    bool done = parts.all(kComplete);
    while (ok && applied == 0 && !done && goOn()) {
      ok = BuildSlice(db, parts, 256, &done, goOn);
    }
    // Longer transactions while nothing of ours waits; short ones again once something did,
    // after a pause in which the statement that waited gets the lock.
    const bool waited = !nobodyWaits();
    impl_->slice = waited ? Clock::duration(kSliceBudget)
                          : std::min<Clock::duration>(impl_->slice * 2, kLongestSlice);
    impl_->pause = waited;
    if (ok && Exec(db, "COMMIT;")) return 1;
    Exec(db, "ROLLBACK;");
    return -1;
  }
  if (!compared) {
    const int c = CompareIds(db);
    if (c == -1) return -1;
    if (c == 3) return 1;
    compared = true;
    if (c == 2 && !MarkEverythingAfresh(db)) return -1;
    if (c != 0) return 1;
  }
  return 0;
}

void DerivedUpkeep::run() {
  // At opening this thread's comparison of the ids runs beside the reading of the lists and of
  // the first page, which the user waits for.
  LowerThisThreadsPriority();
  bool compared = false;
  int failures = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(impl_->m);
      if (impl_->stop) return;
    }
    int result;
    int code = SQLITE_OK;
    {
      std::lock_guard<std::timed_mutex> hold(impl_->connection);
      tLastFailure = SQLITE_OK;
      result = step(compared);
      code = tLastFailure;
      impl_->dataVersion = Value(impl_->db, "PRAGMA data_version;");
    }
    {
      // Stopped in the middle of a step: nothing is wrong with the derived data.
      std::unique_lock<std::mutex> lock(impl_->m);
      if (impl_->stop) return;
    }
    if (result < 0) {
      // Only the derived data's own failures make it afresh; a lock held by another program, a
      // full disk and the like are waited out.
      if (code == SQLITE_ERROR || code == SQLITE_CORRUPT || code == SQLITE_NOTADB ||
          code == SQLITE_MISMATCH || code == SQLITE_CONSTRAINT) {
        // The derived data itself failed: made afresh, a few times at most, then left alone (the
        // plain search serves) until the next opening.
        if (++failures > 3) {
          impl_->givenUp = true;
          return;
        }
        std::lock_guard<std::timed_mutex> hold(impl_->connection);
        if ((code == SQLITE_CORRUPT || code == SQLITE_NOTADB) && !BooksSound(impl_->db)) {
          // The damage is in `books` itself: the app reports it, and nothing more is written.
          impl_->givenUp = true;
          return;
        }
        MarkEverythingAfresh(impl_->db);
      }
    }
    if (result != 0) {
      impl_->settled = false;
      if (result < 0 || std::exchange(impl_->pause, false)) {
        std::unique_lock<std::mutex> lock(impl_->m);
        impl_->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return impl_->stop; });
      }
      continue;
    }
    failures = 0;
    bool becameReady = false;
    {
      std::lock_guard<std::timed_mutex> hold(impl_->connection);
      becameReady = StateCurrent(impl_->db) && !impl_->ready.exchange(true);
      if (!impl_->ready.load()) impl_->ready = StateCurrent(impl_->db);
    }
    impl_->settled = true;
    if (becameReady) {
      std::function<void(bool)> listener;
      {
        std::lock_guard<std::mutex> lock(impl_->listenerMutex);
        listener = impl_->listener;
      }
      if (listener) listener(true);
    }
    // Idle: woken by a call, or by another connection's commit (another program's, or ours).
    std::unique_lock<std::mutex> lock(impl_->m);
    for (;;) {
      impl_->cv.wait_for(lock, std::chrono::milliseconds(250),
                         [&] { return impl_->stop || impl_->woken; });
      if (impl_->stop) return;
      if (impl_->woken) {
        impl_->woken = false;
        break;
      }
      lock.unlock();
      long long version;
      {
        std::lock_guard<std::timed_mutex> hold(impl_->connection);
        version = Value(impl_->db, "PRAGMA data_version;");
      }
      lock.lock();
      if (version != impl_->dataVersion) break;
    }
  }
}

bool DerivedUpkeep::catchUpNow(int budgetMs) {
  std::unique_lock<std::timed_mutex> hold(impl_->connection, std::defer_lock);
  if (!impl_->db || !hold.try_lock_for(std::chrono::milliseconds(budgetMs))) return false;
  sqlite3* db = impl_->db;
  sqlite3_busy_timeout(db, budgetMs);
  bool ok = false;
  Parts parts = ReadParts(db);
  if (parts.ok && Exec(db, "BEGIN IMMEDIATE;")) {
    int applied = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(budgetMs);
    while (Clock::now() < until && (applied = ApplyWaitingChanges(db, parts, 64)) > 0) {
    }
    ok = applied >= 0 && Exec(db, "COMMIT;");
    if (!ok) Exec(db, "ROLLBACK;");
  }
  sqlite3_busy_timeout(db, 2000);
  hold.unlock();
  wake();
  return ok;
}

// --- the calls ------------------------------------------------------------------------------

void PrepareDerivedData(CatalogDatabase& db) {
  sqlite3* raw = db.handle();
  // A reader writes nothing: its searches use the derived data when it is ready (a few small
  // statements each time) and read the table otherwise.
  if (!raw || db.readOnly()) return;
  ConnectionHold hold(db);
  Exec(raw, "DROP TRIGGER IF EXISTS temp." + std::string(kApplyTrigger) + ";");
  if (!SearchedColumnsPresent(raw)) {
    // A table that lacks a searched column: no derived data (SQLite would only find the
    // triggers' missing columns when they run, failing every write), and searches read the table.
    for (const char* t : kFileTriggers) Exec(raw, "DROP TRIGGER IF EXISTS " + std::string(t) + ";");
    return;
  }
  const long long form = Value(raw, "SELECT form FROM books_derived_state;");
  const bool current = form == kForm && FileTriggersPresent(raw) && ReadParts(raw).ok;
  if (!current) {
    // The trigram partitions and the character table of an earlier version are taken over as
    // they are when they were complete, and only the pair tables are built (in the background,
    // the search reading the table until they are). Complete means: the form before the pairs
    // with every partition complete, nothing to be made afresh, and every change noted (the
    // changes waiting are kept and applied); or the form with a change count, with no other
    // program's insert or update uncounted. The upkeep compares the ids with the books'
    // afterwards. Anything else is made afresh, every table, in the background.
    const bool earlier = EarlierTablesPresent(raw);
    const bool keepRecords =
        earlier && form == kForm - 1 && FileTriggersPresent(raw) &&
        Value(raw, "SELECT COUNT(*) FROM books_derived_state;") == 1 &&
        Value(raw, "SELECT COUNT(*) FROM books_change_count;") == 1 &&
        Value(raw, "SELECT chars_reset = 0 FROM books_derived_state;") == 1 && ReadParts(raw).ok &&
        ReadParts(raw).all(kComplete) &&
        Value(raw, "SELECT COUNT(*) FROM books_derived_parts;") == kTrigramPartitions &&
        Value(raw, "SELECT COUNT(*) FROM pragma_table_info('books_dirty');") ==
            static_cast<long long>(kIndexedColumnCount) + 2 &&
        Value(raw,
              "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='books_dirty_id' "
              "AND tbl_name='books_dirty';") == 1;
    const bool adopt =
        keepRecords || (earlier && Value(raw, "SELECT COUNT(*) FROM books_changes;") == 1 &&
                        Value(raw, "SELECT counted = derived FROM books_changes;") == 1);
    if (!Exec(raw, "BEGIN IMMEDIATE;")) return;
    bool ok = Exec(raw, kFormerTriggers) && Exec(raw, "DROP TABLE IF EXISTS books_changes;");
    if (keepRecords) {
      ok = ok &&
           Exec(raw, "UPDATE books_derived_state SET form = " + std::to_string(kForm) + ";") &&
           Exec(raw, "UPDATE books_derived_parts SET state = " + std::to_string(kPairsPending) +
                         ", upto = " + kLowestId + ";");
    } else {
      ok = ok && Exec(raw, RecordTablesScript()) &&
           Exec(raw, "INSERT INTO books_derived_state VALUES (" + std::to_string(kForm) + ", " +
                         (adopt ? "0" : "1") + ");") &&
           Exec(raw, PartsRows(adopt ? kPairsPending : kRecreate));
    }
    // Empty pair tables, so that every change from now on can enter them (or pass them by).
    for (int k = 0; k < kTrigramPartitions && ok && adopt; ++k)
      ok = DropPartitionTable(raw, PairTable(k)) && Exec(raw, PairDefinition(k));
    ok = ok && Exec(raw, "COMMIT;");
    if (!ok) {
      // A table that lacks a searched column: no derived data, and searches read the table.
      Exec(raw, "ROLLBACK;");
      return;
    }
  }
  Exec(raw, OursTriggersScript());
  Exec(raw, TempViewsScript());
  // A catalogue without books is made complete here: there is nothing to read.
  if (!StateCurrent(raw) && Value(raw, "SELECT EXISTS (SELECT 1 FROM books);") == 0 &&
      Exec(raw, "BEGIN IMMEDIATE;")) {
    bool ok = Exec(raw, "DELETE FROM books_dirty;");
    if (ok && Value(raw, "SELECT chars_reset FROM books_derived_state;") != 0) {
      ok = Exec(raw, "DROP TABLE IF EXISTS books_chars;") &&
           Exec(raw, kCharsDefinitionHead + SearchIndexColumnList() + ");") &&
           Exec(raw, "UPDATE books_derived_parts SET state = " + std::to_string(kRecreate) + ";") &&
           Exec(raw, "UPDATE books_derived_state SET chars_reset = 0;");
    }
    Parts parts = ReadParts(raw);
    ok = ok && parts.ok;
    for (int k = 0; k < kTrigramPartitions && ok; ++k) {
      if (parts.state[k] == kComplete) continue;
      if (parts.state[k] == kRecreate)
        ok = DropPartition(raw, k) && Exec(raw, PartitionDefinition(k));
      ok = ok && SetPart(raw, k, kComplete, std::stoll(kLowestId));
    }
    if (!ok || !Exec(raw, "COMMIT;")) Exec(raw, "ROLLBACK;");
  }
  if (StateCurrent(raw)) Exec(raw, ApplyTriggerScript());
}

bool DerivedDataReady(CatalogDatabase& db) {
  sqlite3* raw = db.handle();
  if (!raw) return false;
  if (!StateCurrent(raw)) return false;
  // Our connection applies its own changes from now on.
  if (sqlite3_db_readonly(raw, "main") == 0 && !ApplyTriggerInstalled(raw) && !db.inTransaction())
    Exec(raw, TempViewsScript() + ApplyTriggerScript());
  return true;
}

bool WaitForDerivedData(CatalogDatabase& db, int timeoutMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    DerivedUpkeep* upkeep = db.upkeep();
    const bool settled = !upkeep || upkeep->settled();
    if (settled && DerivedDataReady(db)) return true;
    if (Clock::now() >= until) return false;
    if (upkeep) upkeep->wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long long FileDataVersion(sqlite3* db) { return Value(db, "PRAGMA main.data_version;"); }

void LowerThisThreadsPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, ::getpriority(PRIO_PROCESS, tid) + 4);
}

std::optional<long long> OtherConnectionsBookChanges(sqlite3* db) {
  if (!db || !FileTriggersPresent(db)) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  std::optional<long long> outside;
  if (sqlite3_prepare_v2(db,
                         "SELECT c.everyone - m.n FROM main.books_change_count AS c, "
                         "temp.books_change_mine AS m;",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER)
    outside = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return outside;
}

bool NoticeOutsideChanges(CatalogDatabase& db) {
  sqlite3* raw = db.handle();
  if (!raw) return false;
  const long long version = Value(raw, "PRAGMA data_version;");
  if (version == db.lastDataVersion()) return false;
  db.setLastDataVersion(version);
  const long long outside = Value(raw, "SELECT everyone - ours FROM books_change_count;", 0);
  const bool changed = outside != db.lastOutsideChanges();
  db.setLastOutsideChanges(outside);
  if (DerivedUpkeep* upkeep = db.upkeep()) {
    // A few changes are applied at once, so the next search finds them by the index; many are
    // left to the upkeep thread, and the search reads the table until they are in.
    const long long waiting =
        Value(raw, "SELECT COUNT(*) FROM (SELECT 1 FROM books_dirty LIMIT 257);", 0);
    if (waiting > 0 && waiting <= 256) upkeep->catchUpNow(50);
    upkeep->wake();
  }
  DerivedDataReady(db);
  return changed;
}

std::vector<std::string> DerivedDataStatements() {
  const std::string cols = SearchIndexColumnList();
  return {
      // The feeds: one book by its id, from the table or through the listing index.
      FeedByIdSql("?1"),
      FeedFromListIndexSql(),
      PairFeedFromListIndexSql(0),
      // Whether a pair table built alone has reached the book.
      ("SELECT NOT EXISTS (SELECT 1 FROM books_derived_parts AS p WHERE p.part = (?1 & 31) AND "
       "p.state = 3 AND ?1 > p.upto);"),
      // Applying the waiting changes.
      "SELECT rowid, id, had FROM books_dirty NOT INDEXED ORDER BY rowid LIMIT 256;",
      "INSERT INTO books_derived_drop SELECT id, " + cols + " FROM books_dirty WHERE rowid = ?1;",
      "SELECT 1 FROM books_chars WHERE id = ?1;",
      "SELECT 1 FROM books WHERE id = ?1;",
      "DELETE FROM books_dirty INDEXED BY books_dirty_id WHERE id = ?1;",
      // The apply trigger's conditions.
      ("SELECT (SELECT p.state FROM books_derived_parts AS p WHERE p.part = (?1 & 31)) = 0 AND NOT "
       "EXISTS (SELECT 1 FROM books_dirty AS d INDEXED BY books_dirty_id WHERE d.id = ?1 AND "
       "d.rowid < ?2) AND NOT EXISTS (SELECT 1 FROM books_chars AS c WHERE c.id = ?1);"),
      // A slice of a build.
      std::string(kNextBooksOfPartition) + " LIMIT 256;",
      // Comparing the ids.
      kBookIdsInOrder,
      kEntryIdsInOrder,
      // The state every reader asks for.
      ("SELECT (SELECT form = 4 AND chars_reset = 0 FROM books_derived_state) AND NOT EXISTS "
       "(SELECT 1 FROM books_derived_parts WHERE state <> 0) AND (SELECT COUNT(*) FROM "
       "books_derived_parts) = 32 AND NOT EXISTS (SELECT 1 FROM books_dirty NOT INDEXED);"),
  };
}

bool IsDerivedDataFailure(int extendedCode, const std::string& message) {
  if (extendedCode == (SQLITE_CORRUPT | (1 << 8))) return true;  // SQLITE_CORRUPT_VTAB
  for (const char* word :
       {"books_fts", "books_pairs", "books_chars", "fts5", "vtable", "books_derived"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

bool MentionsDerivedData(const char* sql) {
  if (!sql) return false;
  const std::string_view s(sql);
  return s.find("books_fts_") != std::string_view::npos ||
         s.find("books_pairs_") != std::string_view::npos ||
         s.find("books_chars") != std::string_view::npos;
}

bool DropDerivedDataTrigger(sqlite3* db) {
  if (!ApplyTriggerInstalled(db)) return false;
  DropApplyTrigger(db);
  return true;
}

void MarkDerivedDataAfresh(sqlite3* db) {
  // A plain row, so it can be written whatever else of the derived data is damaged.
  Exec(db, "UPDATE books_derived_state SET chars_reset = 1;");
}

bool PurgeDeletedBook(CatalogDatabase& db, std::int64_t id) {
  sqlite3* raw = db.handle();
  if (!raw) return true;
  const int k = TrigramPartition(id);
  if (!ApplyTriggerInstalled(raw) ||
      Value(raw, "SELECT COUNT(*) FROM books_dirty INDEXED BY books_dirty_id WHERE id = " +
                     std::to_string(id) + ";") > 0) {
    // The deletion waits for the upkeep, and the waiting row holds the book's texts: they go at
    // once, and the partition that may hold its trigrams is made afresh instead.
    if (FileTriggersPresent(raw)) {
      db.execute("DELETE FROM books_dirty INDEXED BY books_dirty_id WHERE id = " +
                 std::to_string(id) + ";");
      db.execute("DELETE FROM books_chars WHERE id = " + std::to_string(id) + ";");
      db.execute("UPDATE books_derived_parts SET state = " + std::to_string(kRecreate) +
                 " WHERE part = " + std::to_string(k) + ";");
      if (DerivedUpkeep* upkeep = db.upkeep()) upkeep->wake();
    }
    return true;
  }
  if (Value(raw, "SELECT state FROM books_derived_parts WHERE part = " + std::to_string(k) + ";") !=
      kComplete)
    return true;
  if (!db.execute(OptimizeSql(k))) {
    // A damaged partition: it is made afresh (dropped whole) in the background.
    db.markDerivedDataBroken();
  }
  return true;
}

bool DeleteAllBooksAndDerivedData(CatalogDatabase& db, WriteFailure* failure) {
  ConnectionHold hold(db);
  sqlite3* raw = db.handle();
  const bool records = raw && FileTriggersPresent(raw);
  const bool transactionBefore = db.inTransaction();
  if (!db.execute("SAVEPOINT clear_catalogue;")) {
    KeepFailure(db, failure);
    return false;
  }
  // Without any delete trigger SQLite truncates the table instead of walking every row.
  const bool applying = raw && ApplyTriggerInstalled(raw);
  bool ok = true;
  for (const char* t : kOursTriggers)
    ok = ok && db.execute("DROP TRIGGER IF EXISTS temp." + std::string(t) + ";");
  if (records) ok = ok && db.execute("DROP TRIGGER IF EXISTS books_dirty_delete;");
  // The books' file records go too, and their trigger is out of the way of the truncation.
  ok = ok && BeforeClearingBooks(db) && db.execute("DELETE FROM books;") && AfterClearingBooks(db);
  if (ok && records) {
    ok = db.execute("DELETE FROM books_dirty;") &&
         db.execute("UPDATE books_change_count SET everyone = everyone + 1, ours = ours + 1;") &&
         db.execute("UPDATE temp.books_change_mine SET n = n + 1;") &&
         db.execute(DirtyDeleteTrigger()) && db.execute(OursTriggersScript());
  } else if (ok) {
    ok = db.execute(OursTriggersScript());
  }
  if (ok && records) {
    // The derived tables are a cache: what cannot be emptied here is dropped and made afresh.
    // Either way none of the books' texts stays in them.
    Parts parts = ReadParts(raw);
    bool afresh = !parts.ok || !applying;
    for (int k = 0; k < kTrigramPartitions && !afresh; ++k) {
      if (parts.state[k] == kRecreate) continue;
      bool emptied = true;
      for (const std::string& table : {TrigramTable(k), PairTable(k)})
        emptied =
            emptied && Exec(raw, "INSERT INTO " + table + "(" + table + ") VALUES('delete-all');");
      if (!emptied || !SetPart(raw, k, kComplete, std::stoll(kLowestId))) afresh = true;
    }
    if (!afresh && !Exec(raw, "DELETE FROM books_chars;")) afresh = true;
    if (afresh) {
      ok = db.execute("UPDATE books_derived_state SET chars_reset = 1;") &&
           db.execute("UPDATE books_derived_parts SET state = " + std::to_string(kRecreate) + ";");
    }
  }
  if (ok && db.execute("RELEASE clear_catalogue;")) {
    if (DerivedUpkeep* upkeep = db.upkeep()) upkeep->wake();
    return true;
  }
  KeepFailure(db, failure);
  AbandonSavepoint(db, "clear_catalogue", transactionBefore);
  if (raw) Exec(raw, OursTriggersScript());
  return false;
}

}  // namespace quillery
