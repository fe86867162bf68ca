#pragma once
// The search index: a trigram full-text table over the ten text columns the search looks at,
// kept in step with the inserts and updates of `books` by triggers. It only narrows the rows on
// which the search's own condition and score then run, so it never changes what a search finds
// or how it ranks.
#include <string>

struct sqlite3;

namespace quillery {

class CatalogDatabase;

inline constexpr const char* kSearchIndexTable = "books_fts";
// The indexed columns, as named in `books` and in the index.
inline constexpr const char* kSearchIndexColumns[10] = {
    "title", "author", "description", "tags", "genre",
    "isbn",  "identifier", "language", "rights", "notes"};

// The listing index: every column the window lists, sorts, filters or searches except the long
// ones (`description`, `notes`) and the thumbnail, keyed by id so that scanning it visits the
// books in the same order as scanning the table (a sort then leaves equal keys in the same order
// either way). `imageData` sits in the middle of each row, so reading any column stored after it
// (`genre`, `rating`, `language`, ...) from the table means walking the row's thumbnail pages;
// SQLite picks this index by itself for every list statement it covers, and the search reads the
// late columns of its candidates here.
inline constexpr const char* kListIndex = "idx_books_list";
inline constexpr const char* kListIndexStatement =
    "CREATE INDEX IF NOT EXISTS idx_books_list ON books(id, type, title, author, publisher, "
    "genre, language, identifier, isbn, rights, date, copyright, number, count, rating, cost, "
    "currency, modification_date, tags);";

// The index's auxiliary function books_fts_columns(books_fts): for the current row of a MATCH
// query, one 16-bit mask per phrase of the expression (in the order the phrases appear), bit i
// set when indexed column i holds the phrase; returned as a blob of little-endian pairs of bytes.
// The index folds letter case more widely than LIKE, so a set bit means "may hold it" and a
// clear bit "certainly does not".
inline constexpr const char* kColumnsFunction = "books_fts_columns";
// Registers it on a connection (once, at opening). False when the full-text module is missing.
bool RegisterSearchIndexFunctions(sqlite3* db);

// Creates the listing index, or replaces one of another definition (left by an earlier version
// of the program). Results are ignored: without it the lists read the table.
void EnsureListIndex(CatalogDatabase& db);

// The indexed columns as a list for SQL ("title, author, ..."), each name after `prefix`.
std::string SearchIndexColumnList(const char* prefix = "");

// Makes sure the catalogue has a complete index and its two triggers. A catalogue without
// them (new, or written before the index existed, or whose triggers went missing) gets the
// index built from its rows once, in one transaction; if any step fails nothing is kept and
// searches scan the table as before. Results are otherwise ignored.
void EnsureSearchIndex(CatalogDatabase& db);

// True when the index and both triggers exist, so the index holds every row (and possibly
// entries of deleted rows, which a search never finds in `books`).
bool SearchIndexReady(CatalogDatabase& db);

// The character table: for each book and each of the ten indexed columns, which characters the
// value holds, for the texts of one or two characters that the trigram index cannot look up.
// One integer per column, as LIKE sees the value (ASCII letters in either case): bit k for
// letter k ("a" = 0), bits 26 to 35 for the digits, bit 36 when the value holds any other
// character, bit 37 for every value that is not NULL (a NULL value holds nothing and its
// integer is NULL). Kept by triggers like the index, with the same treatment of deletions.
inline constexpr const char* kCharacterTable = "books_chars";
inline constexpr int kOtherCharacterBit = 36;
inline constexpr int kPresentBit = 37;
void EnsureCharacterTable(CatalogDatabase& db);
bool CharacterTableReady(CatalogDatabase& db);

}  // namespace quillery
