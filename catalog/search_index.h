// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The search's derived data, kept beside `books` in the same file:
// - a trigram full-text index over the searched columns, split by id into partitions so that
//   purging one deleted book rewrites a small part of it;
// - the character table: which characters each searched value holds, for texts too short for
//   trigrams.
// Both hold folded copies of the books' texts, so they follow every change: TEMP
// triggers that the app creates on its own connection at opening keep them current, and an
// ordinary trigger in the file (no module) counts the inserts and updates anyone makes, so that
// the next opening sees another program's writes and builds them afresh. Nothing a plain INSERT,
// UPDATE or DELETE on `books` reaches depends on an optional module.
//
// They only narrow and bound the books on which the search's own condition and score then run,
// so they never change what a search finds or how it ranks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/search_columns.h"

struct sqlite3;

namespace quillery {

class CatalogDatabase;

// --- the trigram index ----------------------------------------------------------------------

inline constexpr int kTrigramPartitions = 32;
// "books_fts_<k>": the partition holding the books whose id & 31 is k.
std::string TrigramTable(int partition);
int TrigramPartition(std::int64_t id);
// The indexed columns as a list for SQL ("title, author, ..."), each name after `prefix`.
std::string SearchIndexColumnList(const char* prefix = "");

// The index's auxiliary function books_fts_columns(<table>): for the current row of a MATCH
// query, which indexed columns hold each phrase of the expression (in the order the phrases
// appear). Its private format, written and read only here: one little-endian 16-bit mask per
// phrase, bit i for indexed column i.
inline constexpr const char* kColumnsFunction = "books_fts_columns";
std::string EncodeColumnMasks(const std::vector<unsigned>& masks);
// The masks of `phrases` phrases; none when the blob is not of that size.
std::optional<std::vector<unsigned>> DecodeColumnMasks(std::string_view blob, std::size_t phrases);

// --- the character table --------------------------------------------------------------------

// One integer per indexed column, as LIKE sees the value: bit k for the letter k ("a" = 0, in
// either case, or any character that folds to it), bits 26 to 35 for the digits, bit 36 when the
// value holds any other character, bit 37 for every value that is not NULL (a NULL value holds
// nothing and its integer is NULL).
inline constexpr const char* kCharacterTable = "books_chars";
inline constexpr int kOtherCharacterBit = 36;
inline constexpr int kPresentBit = 37;
// A value's integer (the encoder, also the connection's function char_signature()), and the bits
// a word needs in a value that holds it (the reader's side; wildcards need no bit of their own).
std::optional<std::uint64_t> CharacterSignature(std::optional<std::string_view> value);
std::uint64_t NeededCharacters(std::string_view word);

// --- keeping it all current -----------------------------------------------------------------

// The table counting inserts and updates of searched columns, by anyone (`counted`), and those
// the derived data has taken in (`derived`).
inline constexpr const char* kChangeTable = "books_changes";

// The connection's functions: like() and fold_case() (unicode_text.h) and the index's auxiliary
// function. Once, at opening.
bool RegisterSearchIndexFunctions(sqlite3* db);

// At opening, after the catalogue's own indexes: builds the derived data afresh when it is
// missing, of an older form, or behind the file (another program inserted, updated or deleted
// books, with or without triggers), and creates the connection's TEMP triggers. A catalogue whose
// table lacks a searched column gets none, and searches scan the table. On a connection open for
// reading only nothing is written: data in step is used, and otherwise searches scan the table.
void EnsureDerivedData(CatalogDatabase& db);

// True when the derived data is complete and this connection keeps it current.
bool DerivedDataReady(CatalogDatabase& db);

// After a book was deleted (its entries went with it, through the triggers): rewrites the index
// partition that held it, so that no trigram of its texts stays in the file. False on failure.
bool PurgeDeletedBook(CatalogDatabase& db, std::int64_t id);

// Emptying: the rows of `books`, every derived entry and the books' file records, in one
// transaction. "DELETE FROM books;" runs with the TEMP triggers and the record's delete trigger
// off, so SQLite still truncates instead of walking every row, and the derived tables are
// emptied whole. False when anything failed (nothing is then changed), with SQLite's reason in
// *failure when one is wanted.
struct WriteFailure;
bool DeleteAllBooksAndDerivedData(CatalogDatabase& db, WriteFailure* failure = nullptr);

}  // namespace quillery
