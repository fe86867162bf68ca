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

// Makes sure the catalogue has a complete index and its two triggers. A catalogue without
// them (new, or written before the index existed, or whose triggers went missing) gets the
// index built from its rows once, in one transaction; if any step fails nothing is kept and
// searches scan the table as before. Results are otherwise ignored.
void EnsureSearchIndex(CatalogDatabase& db);

// True when the index and both triggers exist, so the index holds every row (and possibly
// entries of deleted rows, which a search never finds in `books`).
bool SearchIndexReady(CatalogDatabase& db);

}  // namespace quillery
