// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The live search: the search field's text, normalised and split into words, becomes one SQL
// text whose condition finds the books and whose score ranks them (search_sql.cpp, derived from
// the table of searched columns in catalog/search_columns.h). QuerySearch finds the same rows
// faster through the derived data of catalog/search_index.h (search_bounds.cpp bounds each
// candidate's score, search_ranking.cpp scores from the highest bound down).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/view_queries.h"
#include "catalog/catalog_database.h"

namespace quillery {

// At most this many books come back from one search.
inline constexpr int kSearchLimit = 200;
inline constexpr const char* kSearchTail = " ORDER BY score DESC, title ASC LIMIT 200;";

// The field's text as searched: each "  " replaced by " " in one left-to-right pass (so three
// spaces become two), spaces trimmed from both ends, then lower case (Unicode simple case
// folding, as like() compares). An empty result means "list the whole catalogue".
std::string NormaliseSearchText(std::string_view fieldText);

// The non-empty fields of the text between single spaces, in order.
std::vector<std::string> SearchWords(std::string_view searchText);

// The score expression and the match condition for a normalised, non-empty text. Every word and
// the whole text enter the SQL with quotes doubled; "%" and "_" keep their LIKE meaning.
std::string SearchScoreSql(std::string_view searchText);
std::string SearchConditionSql(std::string_view searchText);
// The whole query: every column the grid and the editor read, the score, highest first, equal
// scores by title (binary collation), at most 200 rows.
std::string SearchSql(std::string_view searchText);

// Runs SearchSql exactly as written (a full scan of the catalogue). Entries have every field;
// a failed query gives an empty list. The text must already be normalised and non-empty.
std::vector<BookEntry> QuerySearchReference(CatalogDatabase& db, std::string_view searchText);

// The ids of the books SearchSql finds, in its order, with the condition and the score run on the
// searched values alone (read from the table and the listing index without touching a
// thumbnail), on the candidates' ids when given and on every book otherwise.
std::string SearchRankingSql(std::string_view searchText,
                             const std::optional<std::string>& candidates);
// The ids the search index offers as candidates: a superset of the books the text finds. None
// when the index cannot narrow this text (no run of three characters between wildcards in the
// whole text or in any word): only a full scan can answer it.
std::optional<std::string> SearchCandidatesSql(std::string_view searchText);
// The ids SearchSql finds, in its order, scoring as few books as it can: the trigram and pair
// indexes (for texts with a word they can look up, a run of three characters or exactly two,
// and no word that may be part of a year) or the character table (for texts they cannot narrow
// at all) tell for each candidate which columns may hold each word, which bounds its score from
// above, and books are scored from the highest bound down until no book left could enter the
// first 200. None when neither applies (the index's candidates are then scored) or a step fails.
std::optional<std::vector<std::int64_t>> RankWithinBounds(CatalogDatabase& db,
                                                          std::string_view searchText);
// SearchRankingSql on the index's candidates; none when the index cannot narrow the text.
std::optional<std::string> IndexedSearchSql(std::string_view searchText);

// What the window and the command line call: the same rows in the same order as
// QuerySearchReference, found faster through the search index when the catalogue has one.
std::vector<BookEntry> QuerySearch(CatalogDatabase& db, std::string_view searchText);

}  // namespace quillery
