// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the cover grid lists: the view parameters, the six sort orders, the listed record, and
// the SQL texts of the type, facet and sort listings. The builders are pure (text in, text out)
// so the window, the command line and the tests share them; the Query* functions run a text on
// the catalogue and return the rows. None of this touches Qt.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"

namespace quillery {

// One listed book. Which fields are filled depends on the listing that produced it (the others
// stay empty or zero). The decoded cover is not held here: the window keeps covers in its own
// cache keyed by the id, so a listing never touches images.
struct BookEntry {
  std::int64_t id = 0;
  std::string title;
  std::string type;  // the stored file type code, such as "epub"
  std::string author;
  std::string publisher;
  std::string genre;
  std::string language;
  std::string identifier;
  std::string isbn;
  std::string description;
  std::string rights;
  std::string copyright;
  std::int64_t number = 0;
  std::int64_t count = 0;
  double cost = 0.0;
  std::int64_t rating = 0;
  std::string currency;
  std::string date;
};

// Where each field of a BookEntry sits in a listing's row; -1 for a field the listing does not
// select. The listings select different columns, so each names its own layout.
struct EntryColumns {
  int id = -1, type = -1, title = -1, author = -1, publisher = -1, genre = -1, language = -1,
      identifier = -1, isbn = -1, description = -1, rights = -1, date = -1, copyright = -1,
      number = -1, count = -1, rating = -1, cost = -1, currency = -1;
};
// The current row of a query on `db` as an entry, read through the layout.
BookEntry ReadEntry(CatalogDatabase& db, const EntryColumns& columns);

// The six sort orders, numbered as the Sort menu items and the preference `Sort` number them.
enum class SortOrder { Title = 1, Author, Publisher, Genre, PublishedDate, ModifiedDate };

struct SortOrderInfo {
  int number;
  const char* menuItem;  // "Title", "Author", ...
  const char* orderBy;   // the ORDER BY fragment
  const char* column;    // the column it sorts by, without case
  bool descending;
};
inline constexpr SortOrderInfo kSortOrders[6] = {
    {1, "Title", "title COLLATE NOCASE ASC", "title", false},
    {2, "Author", "author COLLATE NOCASE ASC", "author", false},
    {3, "Publisher", "publisher COLLATE NOCASE ASC", "publisher", false},
    {4, "Genre", "genre COLLATE NOCASE ASC", "genre", false},
    {5, "Published Date", "date COLLATE NOCASE DESC", "date", true},
    {6, "Modified Date", "modification_date COLLATE NOCASE DESC", "modification_date", true},
};
inline constexpr const char* kDefaultOrderBy = "title COLLATE NOCASE ASC";

// The ORDER BY fragment of sort order n (1 to 6); "" for any other number.
std::string SortOrderBy(int number);
// The sort order the first window build applies for the stored preference `Sort` (0 when the
// preference is absent): 1 to 6 as stored, anything else Title (1). Choosing it writes it back,
// so an absent or invalid preference becomes 1.
int SortToRestore(int storedPreference);

// The labels of the type selector's six segments; segment k lists type code k (lower case).
inline constexpr const char* kTypeLabels[6] = {"All", "EPUB", "MOBI", "AZW3", "CBZ", "PDF"};
// The type code of segment 1 to 5 ("epub" ... "pdf"); "" for segment 0 and anything else.
std::string TypeCodeForSegment(int segment);

// Facet kinds in the facet selector's order (segment numbers).
enum class FacetKind { Genre = 0, Publisher = 1, Author = 2, Rating = 3 };
inline constexpr const char* kFacetLabels[4] = {"Genre", "Publisher", "Author", "Rating"};
inline constexpr const char* kFacetAll = "All";

// One book as the cover grid lists it: the id its cover is fetched by, the type its label shows,
// the title and author of its tooltip. A list of 100,000 of these is a fifth of the size of the
// same list of BookEntry records, and building it allocates little.
struct ListedBook {
  std::int64_t id = 0;
  std::string type;
  std::string title;
  std::string author;
};
ListedBook ToListed(BookEntry&& entry);
std::vector<ListedBook> ToListed(std::vector<BookEntry>&& entries);

// The window's view parameters as the listings read them. (clang-tidy takes the loop variable of
// the implicit copy of the array member below for a name of ours.)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
struct ViewState {
  int typeSegment = 0;                // selected segment 0 to 5; -1 when none is reported
  std::optional<int> rememberedType;  // last segment read by ApplyViewSql; none at start
  int facetKind = 0;                  // the visible value list, a FacetKind
  // The selected text of each value list ("All" or one value), indexed by FacetKind.
  std::string facetValue[4] = {kFacetAll, kFacetAll, kFacetAll, kFacetAll};
  int sortOrder = 1;
  std::string orderBy = kDefaultOrderBy;
};

// The view's conditions, as ViewCondition writes them into the statement.
struct ViewFilter {
  std::string typeCode;   // "epub" ... "pdf"; "" for every type
  int facetKind = -1;     // the FacetKind whose selected value filters; -1 for none
  std::string facetText;  // its selected value (genre, author, publisher)
  long long rating = 0;   // for the rating list, the selected value read as a number
  bool operator==(const ViewFilter&) const = default;
};
// The filter of the view; like ViewCondition it remembers the type segment, or falls back to
// the remembered one when none is selected.
ViewFilter ViewFilterOf(ViewState& view);

// The view's WHERE condition ("" for none). Like the window's handler it remembers the type
// segment, or falls back to the remembered one when none is selected.
std::string ViewCondition(ViewState& view);

// "SELECT id, type, title, author, genre FROM books ..." for type segment 0 to 5 (any other
// segment lists every type), always in title order.
std::string ShowTypeSql(int segment);

// The combined type, visible-facet and sort query. Like the window's handler it remembers the
// type segment (or falls back to the remembered one when none is selected) and restores an empty
// ORDER BY fragment to title order, so it takes the state by reference.
std::string ApplyViewSql(ViewState& view);

// The query that fills one facet value list (the lists are filled Genre, Author, Publisher,
// Rating); rows give the entries after "All", ratings as integers.
std::string FacetListSql(FacetKind kind);
inline constexpr FacetKind kFacetFillOrder[4] = {FacetKind::Genre, FacetKind::Author,
                                                 FacetKind::Publisher, FacetKind::Rating};

// Every book in the given order, as the grid's full load reads it. Neither the thumbnails (the
// grid fetches a page's covers with ThumbnailSql) nor the descriptions are read: nothing reads a
// listed book's description (the editor reads its own row), and without them the listing index
// answers the whole statement, so the load never walks the table's thumbnail pages.
std::string CatalogListSql(const std::string& orderBy);
std::string ThumbnailSql(std::int64_t id);

// Running the texts. A failed query gives an empty list (the caller shows "No items found").
std::vector<BookEntry> QueryShowType(CatalogDatabase& db, int segment);
std::vector<BookEntry> QueryApplyView(CatalogDatabase& db, ViewState& view);
// Every book in the given order, every field but the description; an empty currency reads as
// "USD".
std::vector<BookEntry> QueryCatalog(CatalogDatabase& db, const std::string& orderBy);
// One value list's entries: "All" first, then the query's rows; just "All" when it fails.
std::vector<std::string> QueryFacetValues(CatalogDatabase& db, FacetKind kind);
// The thumbnail text of one book ("" when absent).
std::string QueryThumbnail(CatalogDatabase& db, std::int64_t id);

}  // namespace quillery
