#pragma once
// The search index: a trigram full-text table over the ten text columns the search looks at,
// kept in step with the inserts and updates of `books` by triggers. It only narrows the rows on
// which the search's own condition and score then run, so it never changes what a search finds
// or how it ranks.
#include <string>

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

// Creates the listing index, or replaces one of another definition (left by an earlier version
// of the program). Results are ignored: without it the lists read the table.
void EnsureListIndex(CatalogDatabase& db);

// Makes sure the catalogue has a complete index and its two triggers. A catalogue without
// them (new, or written before the index existed, or whose triggers went missing) gets the
// index built from its rows once, in one transaction; if any step fails nothing is kept and
// searches scan the table as before. Results are otherwise ignored.
void EnsureSearchIndex(CatalogDatabase& db);

// True when the index and both triggers exist, so the index holds every row (and possibly
// entries of deleted rows, which a search never finds in `books`).
bool SearchIndexReady(CatalogDatabase& db);

}  // namespace quillery
