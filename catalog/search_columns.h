// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The columns the search looks at, in the order of its SQL: everything the search's SQL text,
// its derived tables and its score bounds need to know about a column comes from this one table.
#include <cstddef>
#include <iterator>

namespace quillery {

struct SearchedColumn {
  // The SQL that tests the column, as the search writes it, up to the word: the value, padded
  // so that the LIKEs line up, and the opening of the pattern.
  const char* piece;
  // The column's name in `books` and in the derived tables; none for the year of `date`, which
  // no derived table holds.
  const char* indexColumn;
  // The score a word earns when the column holds it, as written in the SQL.
  const char* wordWeight;
  // The score the whole text earns when the column holds it; none when it earns nothing.
  const char* phraseWeight;
  // Stored before the thumbnail in every row and long (description, notes): the ranking reads
  // these from the table only for books whose bounds say they may matter.
  bool longText;
};

inline constexpr SearchedColumn kSearchedColumns[] = {
    {"LOWER(title)       LIKE LOWER('%", "title", "3.0", "4.0", false},
    {"LOWER(author)      LIKE LOWER('%", "author", "2.5", "3.5", false},
    {"LOWER(description) LIKE LOWER('%", "description", "3.0", "3.0", true},
    {"LOWER(tags)        LIKE LOWER('%", "tags", "3.5", "3.5", false},
    {"LOWER(genre)       LIKE LOWER('%", "genre", "1.5", nullptr, false},
    {"LOWER(isbn)        LIKE LOWER('%", "isbn", "1.5", nullptr, false},
    {"strftime('%Y', date) LIKE ('%", nullptr, "1.5", nullptr, false},
    {"LOWER(identifier)  LIKE LOWER('%", "identifier", "1.0", nullptr, false},
    {"LOWER(language)    LIKE LOWER('%", "language", "1.0", nullptr, false},
    {"LOWER(rights)      LIKE LOWER('%", "rights", "1.0", nullptr, false},
    {"LOWER(notes)       LIKE LOWER('%", "notes", "0.5", nullptr, true},
};
inline constexpr std::size_t kSearchedColumnCount = std::size(kSearchedColumns);

// The columns the derived tables hold (those with an index column), in table order.
inline constexpr std::size_t kIndexedColumnCount = [] {
  std::size_t n = 0;
  for (const SearchedColumn& c : kSearchedColumns) n += c.indexColumn != nullptr;
  return n;
}();
// The i-th column the derived tables hold.
constexpr const SearchedColumn& IndexedColumn(std::size_t i) {
  for (const SearchedColumn& c : kSearchedColumns) {
    if (c.indexColumn && i-- == 0) return c;
  }
  return kSearchedColumns[0];
}

}  // namespace quillery
