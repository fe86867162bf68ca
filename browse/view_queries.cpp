// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/view_queries.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include <sqlite3.h>

#include "catalog/sql_text.h"
#include "text/ascii.h"

namespace quillery {

namespace {

// A rating entry as the list shows it, read back like C's atoi (leading digits, 0 if none),
// held to the int range so an absurd entry cannot overflow.
long long LeadingInteger(const std::string& text) {
  // Only the front of the text counts: " -12abc" gives -12 and "All" gives 0, since its first
  // character is no digit.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // The test allows one more than INT_MAX so that 2147483648 survives to become INT_MIN after a
    // minus sign. Stopping here keeps `value` far below the long long limit: "99999999999" breaks
    // off at 9999999999 and is then clamped to 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return value;
}

// Reads the rows of the query into entries; `fill` maps one row.
template <typename Entry = BookEntry, typename Fill>
std::vector<Entry> Collect(CatalogDatabase& db, const std::string& sql, Fill fill) {
  // `fill` must only read columns. The catalogue keeps one current statement per thread, so a
  // second query on `db` from inside `fill` would finalize the one this loop steps through.
  std::vector<Entry> out;
  if (db.query(sql)) {
    while (db.nextRow()) {
      Entry e;
      fill(e);
      out.push_back(std::move(e));
    }
  }
  // Runs after a failed query too, where it finds no statement to release. A step that fails
  // midway ends the loop like the last row does, so the rows read until then are returned.
  db.finishQuery();
  return out;
}

}  // namespace

std::string SortOrderBy(int number) {
  if (number < 1 || number > 6) return {};
  return kSortOrders[number - 1].orderBy;
}

int SortToRestore(int storedPreference) {
  return storedPreference >= 1 && storedPreference <= 6 ? storedPreference : 1;
}

std::string TypeCodeForSegment(int segment) {
  // Segment 0 ("All") is turned away with the out-of-range numbers, so to callers an empty code
  // means no type condition.
  if (segment < 1 || segment > 5) return {};
  return AsciiLower(kTypeLabels[segment]);
}

std::string ShowTypeSql(int segment) {
  const std::string code = TypeCodeForSegment(segment);
  if (code.empty()) {
    return "SELECT id, type, title, author, genre FROM books ORDER BY title COLLATE NOCASE ASC;";
  }
  // LOWER(type) lets a row stored as "EPUB" match the code "epub". The code comes from
  // kTypeLabels, so it holds no quote to escape.
  return "SELECT id, type, title, author, genre FROM books WHERE LOWER(type)='" + code +
         "' ORDER BY title COLLATE NOCASE ASC;";
}

ViewFilter ViewFilterOf(ViewState& view) {
  ViewFilter filter;
  int segment;
  // With no segment reported the last one read still applies: after segment 2, a view with -1 goes
  // on listing "mobi". Before any segment was read, value_or gives -1 and no type condition
  // results.
  if (view.typeSegment < 0) {
    segment = view.rememberedType.value_or(-1);
  } else {
    segment = view.typeSegment;
    view.rememberedType = segment;
  }
  // The segment is remembered before this range check, so a number above 5 is kept as well, but it
  // sets no type filter here or when it is recalled.
  if (segment >= 0 && segment <= 5) {
    const std::string label = kTypeLabels[segment];
    if (AsciiLower(label) != "all") filter.typeCode = AsciiLower(label);
  }
  // Only the visible list counts; the hidden ones keep their selection but are ignored.
  const int k = view.facetKind;
  if (k >= 0 && k < 4) {
    const std::string& value = view.facetValue[k];
    if (!value.empty() && value != kFacetAll) {
      filter.facetKind = k;
      filter.facetText = value;
      // `rating` stays 0 for the other kinds, so two filters that differ in no condition compare
      // equal. The entry "4" becomes the number 4.
      if (k == static_cast<int>(FacetKind::Rating)) filter.rating = LeadingInteger(value);
    }
  }
  return filter;
}

// Builds on ViewFilterOf, so calling it updates view.rememberedType. Segment 1 with the genre
// "Fantasy" gives LOWER(type)='epub' AND genre='Fantasy'; the AND is added only when a type
// condition stands before it.
std::string ViewCondition(ViewState& view) {
  const ViewFilter filter = ViewFilterOf(view);
  std::string condition;
  if (!filter.typeCode.empty()) condition = "LOWER(type)='" + SqlEscape(filter.typeCode) + "'";
  if (filter.facetKind >= 0) {
    if (!condition.empty()) condition += " AND ";
    const std::string& value = filter.facetText;
    switch (static_cast<FacetKind>(filter.facetKind)) {
      case FacetKind::Genre:
        condition += "genre='" + SqlEscape(value) + "'";
        break;
      case FacetKind::Author:
        condition += "author='" + SqlEscape(value) + "'";
        break;
      case FacetKind::Publisher:
        condition += "publisher='" + SqlEscape(value) + "'";
        break;
      case FacetKind::Rating:
        // Written unquoted from the parsed number, not from the list's text, so nothing here needs
        // escaping.
        condition += "rating=" + std::to_string(filter.rating);
        break;
    }
  }
  return condition;
}

std::string ApplyViewSql(ViewState& view) {
  const std::string condition = ViewCondition(view);
  // An empty fragment would leave "ORDER BY ;", which SQLite rejects. The fragment goes into the
  // statement as it stands, so it must be valid SQL, like those in kSortOrders.
  if (view.orderBy.empty()) view.orderBy = kDefaultOrderBy;
  std::string sql = "SELECT id, type, title, author, genre, publisher, rating FROM books";
  if (!condition.empty()) sql += " WHERE " + condition;
  sql += " ORDER BY " + view.orderBy + ";";
  return sql;
}

// The comparison with '' drops NULLs along with empty texts, because NULL <> '' is not true in
// SQL; rating > 0 does the same for NULL and zero ratings.
std::string FacetListSql(FacetKind kind) {
  switch (kind) {
    case FacetKind::Genre:
      return "SELECT DISTINCT genre FROM books WHERE genre <> '' ORDER BY genre COLLATE NOCASE "
             "ASC;";
    case FacetKind::Author:
      return "SELECT DISTINCT author FROM books WHERE author <> '' ORDER BY author COLLATE "
             "NOCASE ASC;";
    case FacetKind::Publisher:
      return "SELECT DISTINCT publisher FROM books WHERE publisher <> '' ORDER BY publisher "
             "COLLATE NOCASE ASC;";
    case FacetKind::Rating:
      return "SELECT DISTINCT rating FROM books WHERE rating > 0 ORDER BY rating DESC;";
  }
  return {};
}

std::string CatalogListSql(const std::string& orderBy) {
  // QueryCatalog reads these columns by position, so a column added, removed or moved here needs
  // the same change in its kColumns.
  return "SELECT id, type, title, author, publisher, genre, language, identifier, isbn, rights, "
         "date, copyright, number, count, rating, cost, currency FROM books ORDER BY " +
         (orderBy.empty() ? std::string(kDefaultOrderBy) : orderBy) + ";";
}

std::string ThumbnailSql(std::int64_t id) {
  return "SELECT imageData FROM books WHERE id=" + std::to_string(id) + ";";
}

BookEntry ReadEntry(CatalogDatabase& db, const EntryColumns& c) {
  BookEntry e;
  auto text = [&db](int column, std::string& field) {
    // A column of -1 is not read, which leaves the field at its default from BookEntry. A NULL in
    // a selected text column comes back as an empty string.
    if (column >= 0) field = db.columnText(column);
  };
  auto integer = [&db](int column, std::int64_t& field) {
    if (column >= 0) field = db.columnInteger64(column);
  };
  integer(c.id, e.id);
  text(c.type, e.type);
  text(c.title, e.title);
  text(c.author, e.author);
  text(c.publisher, e.publisher);
  text(c.genre, e.genre);
  text(c.language, e.language);
  text(c.identifier, e.identifier);
  text(c.isbn, e.isbn);
  text(c.description, e.description);
  text(c.rights, e.rights);
  text(c.date, e.date);
  text(c.copyright, e.copyright);
  integer(c.number, e.number);
  integer(c.count, e.count);
  integer(c.rating, e.rating);
  if (c.cost >= 0) e.cost = db.columnReal(c.cost);
  text(c.currency, e.currency);
  return e;
}

std::vector<BookEntry> QueryShowType(CatalogDatabase& db, int segment) {
  static constexpr EntryColumns kColumns{.id = 0, .type = 1, .title = 2, .author = 3, .genre = 4};
  return Collect(db, ShowTypeSql(segment), [&](BookEntry& e) { e = ReadEntry(db, kColumns); });
}

std::vector<BookEntry> QueryApplyView(CatalogDatabase& db, ViewState& view) {
  // ApplyViewSql selects genre before publisher, hence 4 and 5 in the opposite order to the
  // fields, which designated initializers must name in declaration order.
  static constexpr EntryColumns kColumns{
      .id = 0, .type = 1, .title = 2, .author = 3, .publisher = 5, .genre = 4, .rating = 6};
  return Collect(db, ApplyViewSql(view), [&](BookEntry& e) { e = ReadEntry(db, kColumns); });
}

std::vector<BookEntry> QueryCatalog(CatalogDatabase& db, const std::string& orderBy) {
  // The columns of CatalogListSql.
  static constexpr EntryColumns kColumns{.id = 0,
                                         .type = 1,
                                         .title = 2,
                                         .author = 3,
                                         .publisher = 4,
                                         .genre = 5,
                                         .language = 6,
                                         .identifier = 7,
                                         .isbn = 8,
                                         .rights = 9,
                                         .date = 10,
                                         .copyright = 11,
                                         .number = 12,
                                         .count = 13,
                                         .rating = 14,
                                         .cost = 15,
                                         .currency = 16};
  return Collect(db, CatalogListSql(orderBy), [&](BookEntry& e) {
    e = ReadEntry(db, kColumns);
    if (e.currency.empty()) e.currency = "USD";
  });
}

std::vector<std::string> QueryFacetValues(CatalogDatabase& db, FacetKind kind) {
  std::vector<std::string> values{kFacetAll};
  if (db.query(FacetListSql(kind))) {
    while (db.nextRow()) {
      // A rating of 5 becomes the entry "5", which LeadingInteger turns back into 5 when it is
      // selected.
      values.push_back(kind == FacetKind::Rating ? std::to_string(db.columnInteger(0))
                                                 : db.columnText(0));
    }
  }
  db.finishQuery();
  return values;
}

ListedBook ToListed(BookEntry&& entry) {
  // Moves the three texts out and drops the other fields, so the entry must not be read
  // afterwards.
  return ListedBook{entry.id, std::move(entry.type), std::move(entry.title),
                    std::move(entry.author)};
}

std::vector<ListedBook> ToListed(std::vector<BookEntry>&& entries) {
  std::vector<ListedBook> listed;
  listed.reserve(entries.size());
  for (BookEntry& e : entries) listed.push_back(ToListed(std::move(e)));
  // The records were emptied by the moves above; clearing them keeps a caller from reading the
  // leftovers.
  entries.clear();
  return listed;
}

std::string QueryThumbnail(CatalogDatabase& db, std::int64_t id) {
  std::string text;
  // columnText copies the value by its byte count, so image bytes containing zeros arrive whole,
  // and the copy outlives the statement released next.
  if (db.query(ThumbnailSql(id)) && db.nextRow()) text = db.columnText(0);
  db.finishQuery();
  return text;
}

}  // namespace quillery
