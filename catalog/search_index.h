// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The search's derived data, kept beside `books` in the same file:
// - a trigram full-text index over the searched columns, split by id into partitions so that
//   purging one deleted book rewrites a small part of it;
// - a pair index beside each trigram partition: which columns hold each pair of adjacent
//   characters (as LIKE folds them), so that a word of two characters is looked up exactly;
// - the character table: which characters each searched value holds, for words too short for
//   either.
// Both follow every change: ordinary triggers in the file (no module, no constraint) note each
// insert, update and delete anyone makes, with the values it replaced, in a small table; our
// connection applies its own changes at once (TEMP triggers), and a thread of ours applies
// everyone else's and builds what is missing, in small slices, on a connection of its own. The
// derived data is a cache: missing, behind or damaged, it is made afresh in the background while
// the search answers by its plain query, and nothing a plain INSERT, UPDATE or DELETE on `books`
// reaches depends on an optional module.
//
// They only narrow and bound the books on which the search's own condition and score then run,
// so they never change what a search finds or how it ranks.
#include <cstdint>
#include <functional>
#include <memory>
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

// --- the pair index -------------------------------------------------------------------------

// "books_pairs_<k>": the pairs of the books whose id & 31 is k, kept and purged with their
// trigram partition. A contentless full-text table whose tokens are pairs of folded characters
// written as "<hex>x<hex>" (code points), one per distinct pair of a value, so that its
// built-in tokenizer keeps them as they are.
std::string PairTable(int partition);
// A value's tokens, space-separated (also the connection's function char_pairs()): as LIKE reads
// it, up to a NUL; pairs with a space or a byte of ill-formed UTF-8 are left out, as no word the
// search looks up holds one.
std::string CharacterPairs(std::string_view value);
// The token of a run of exactly two characters, none a space or ill-formed; none otherwise.
std::optional<std::string> PairToken(std::string_view run);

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

// The table counting every program's changes to `books` (`everyone`) and ours (`ours`), and the
// table of changes waiting to enter the derived data.
inline constexpr const char* kChangeTable = "books_change_count";
inline constexpr const char* kWaitingTable = "books_dirty";

// The connection's functions: like() and fold_case() (unicode_text.h) and the index's auxiliary
// function. Once, at opening.
bool RegisterSearchIndexFunctions(sqlite3* db);

// At opening, after the catalogue's own indexes, and never longer than a few small statements:
// the record tables and triggers of the present form (taking over an earlier form's trigram
// partitions and character table when they were complete, so that only the pair tables are
// built), and the connection's TEMP triggers. Nothing is built here but for a catalogue without
// books; the upkeep thread builds the rest. A catalogue whose table lacks a
// searched column gets none, and searches scan the table. On a connection open for
// reading only nothing is written, and nothing waits: its searches use the derived data when it
// is ready, and read the table otherwise.
void PrepareDerivedData(CatalogDatabase& db);

// True when the derived data is complete and no change waits to enter it: the search may narrow
// by it. Cheap (one small statement); on the app's connection it also lets our own changes enter
// at once from then on. Until it is true the search answers by its plain query.
bool DerivedDataReady(CatalogDatabase& db);

// Before a list or a search, on the thread that runs it: whether another program changed
// `books` since the last call (PRAGMA data_version, then the change counts; a few statements
// only when the file changed). A few waiting changes are applied at once (within about 50 ms); more
// are left to the upkeep thread.
bool NoticeOutsideChanges(CatalogDatabase& db);

// The main file's PRAGMA data_version on this connection (it moves when another connection
// commits); -1 when it cannot be read.
long long FileDataVersion(sqlite3* db);

// Puts the calling thread a little below the window's threads (nice + 4): background readings
// and upkeep take the time the window leaves on a busy machine.
void LowerThisThreadsPriority();

// How many changes to `books` other connections made (another program's, another run of ours,
// the command line's), counted up to an offset: the file's count less this connection's own.
// Nothing when not every change is counted (the file's triggers not all in place) or the counts
// cannot be read. A commit that writes only the derived data leaves it as it was, so a caller
// that saw PRAGMA data_version move can tell whether `books` changed.
std::optional<long long> OtherConnectionsBookChanges(sqlite3* db);

// Waits until the upkeep thread has nothing left to do and the derived data is ready (tests,
// benchmarks). False after the time-out.
bool WaitForDerivedData(CatalogDatabase& db, int timeoutMs = 60000);

// After a book was deleted (its entries went with it, through the triggers): rewrites the index
// partition that held it, so that no trigram of its texts stays in the file. A partition that
// fails is made afresh in the background; the deletion itself never fails here.
bool PurgeDeletedBook(CatalogDatabase& db, std::int64_t id);

// Emptying: the rows of `books`, every derived entry and the books' file records, in one
// transaction. "DELETE FROM books;" runs with every delete trigger off, so SQLite still truncates
// instead of walking every row, and the derived tables are emptied whole (or, when they cannot
// be, dropped and made afresh). False when `books` could not be emptied (nothing is then
// changed), with SQLite's reason in *failure.
struct WriteFailure;
bool DeleteAllBooksAndDerivedData(CatalogDatabase& db, WriteFailure* failure = nullptr);

// For the connection: whether a failed write's error comes from the derived data (its module's
// words, its tables' names), whether a statement reads it, dropping the TEMP trigger that writes
// it (true when there was one), and marking everything to be made afresh (once a change went
// through without it: a change that fails again met damage elsewhere, and nothing is written).
bool IsDerivedDataFailure(int extendedCode, const std::string& message);
bool MentionsDerivedData(const char* sql);
bool DropDerivedDataTrigger(sqlite3* db);
void MarkDerivedDataAfresh(sqlite3* db);

// Every statement the derived data's upkeep runs on `books` and its record tables, as written
// (parameters as ?1, ?2), for tests of their plans: each names its way into the table (a rowid
// lookup, INDEXED BY, NOT INDEXED, CROSS JOIN), so no statistics can change it.
std::vector<std::string> DerivedDataStatements();

// The app's connections wait for a lock as sqlite3_busy_timeout() does, and note each wait, so
// that the upkeep's build commits at once and keeps to short transactions for a while. The
// time-out is read where it is, at each wait: a constant that outlives the connection.
void SetNotingBusyTimeout(sqlite3* db, const int* timeoutMs);

// The thread that brings the derived data up to date, on a connection of its own: builds what
// is missing in transactions of 40 ms that grow to 400 ms while none of the app's statements
// waits (one that waits ends the transaction in hand within a slice of 256 books, and the
// transactions are short again), applies changes that wait, compares the ids once per opening,
// and notices other programs' commits (PRAGMA data_version, every 250 ms).
class DerivedUpkeep {
 public:
  explicit DerivedUpkeep(std::string path);
  ~DerivedUpkeep();
  DerivedUpkeep(const DerivedUpkeep&) = delete;
  DerivedUpkeep& operator=(const DerivedUpkeep&) = delete;
  void start();
  void stop();
  void wake();
  // Called on the upkeep thread each time the derived data becomes ready.
  void setListener(std::function<void(bool ready)> listener);
  bool ready() const;
  // Nothing left to do (or given up on a derived data that cannot be mended).
  bool settled() const;
  // A failure of the derived data met elsewhere: everything is made afresh.
  void markBroken();
  // Applies waiting changes on the calling thread, within about budgetMs.
  bool catchUpNow(int budgetMs);

 private:
  struct Impl;
  int step(bool& compared);
  void run();
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillery
