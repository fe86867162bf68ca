// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The listings of view_queries.h sorted in the program, by the same rule and code as the kept
// lists (browse/nocase_order.h): the window reads through these when its kept lists cannot
// answer, and the command line's list reads through them always, so both order books alike.
// None of this touches Qt.
#include <string>
#include <vector>

#include "browse/view_queries.h"

namespace quillery {

// The same books in the same order as the Query* function named, with only the fields a cell
// shows.
// - Every book in the order of the ORDER BY fragment, as QueryCatalog lists them. For the six
//   sort orders the rows are read in no order from the listing index and sorted here: SQLite
//   sorts them through its general record sorter, which at 100,000 books costs more than
//   reading them. The sort is SQLite's own rule, NULL first, then the text without ASCII case
//   (NOCASE), reversed for a descending order, and books of equal keys in id order, which is
//   the order the statement's scan (of the listing index, or of the table) hands them to the
//   sorter. A key stored as a number or a blob (written by another program) sends the list
//   back to SQLite's ORDER BY.
std::vector<ListedBook> ListCatalog(CatalogDatabase& db, const std::string& orderBy);
// One value list, as QueryFacetValues lists it. The genre, author and publisher lists are read
// in the order the statement's scan meets them (byte order from the author and genre indexes,
// first book first from the listing index), made distinct and sorted here without case, equal
// spellings keeping that order, as SQLite's sort keeps them; a value stored as a number or a
// blob sends the list back to the statement.
std::vector<std::string> ListFacetValues(CatalogDatabase& db, FacetKind kind);
// The view's rows with the fields QueryApplyView fills, in its order, sorted here as ListCatalog
// sorts. Where the statement leaves the order of equal keys to the plan (one author's books,
// which SQLite may reach through any of three indexes on the author), they come in id order.
// Like the statement's text it remembers the type segment and restores an empty order; an
// order that is not one of the six, or a key that is not text, leaves it to the statement.
std::vector<BookEntry> ListViewEntries(CatalogDatabase& db, ViewState& view);
// The view as the grid lists it: ListViewEntries' books; without a type or facet condition,
// ListCatalog.
std::vector<ListedBook> ListView(CatalogDatabase& db, ViewState& view);
// The type selector's list, as QueryShowType lists it; segment 0 is ListCatalog in title order.
std::vector<ListedBook> ListType(CatalogDatabase& db, int segment);

}  // namespace quillery
