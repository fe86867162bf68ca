// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/sorted_lists.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "browse/nocase_order.h"

namespace quillery {

namespace {

// Reads the listed fields of each row of `sql` (id, type, title, author in its first columns).
std::vector<ListedBook> ReadListed(CatalogDatabase& db, const std::string& sql) {
  std::vector<ListedBook> out;
  if (db.query(sql)) {
    while (db.nextRow())
      out.push_back(
          ListedBook{db.columnInteger64(0), db.columnText(1), db.columnText(2), db.columnText(3)});
  }
  db.finishQuery();
  return out;
}

const SortOrderInfo* SortOrderFor(const std::string& orderBy) {
  for (const SortOrderInfo& order : kSortOrders)
    if (orderBy == order.orderBy) return &order;
  return nullptr;
}

// Items in the order of their keys (nothing for NULL) under `sort`, equal keys by id.
template <typename Item>
std::vector<Item> InOrder(std::vector<Item>& items,
                          const std::vector<std::optional<std::string>>& keys,
                          const SortOrderInfo& sort) {
  const std::vector<std::uint32_t> at = NoCaseOrder(
      items.size(),
      [&](std::size_t i) -> std::optional<std::string_view> {
        if (!keys[i]) return std::nullopt;
        return std::string_view(*keys[i]);
      },
      [&](std::size_t i) { return items[i].id; }, sort.descending);
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (std::uint32_t i : at) sorted.push_back(std::move(items[i]));
  return sorted;
}

// The rows of `sql`, read by `read`, in the order of the key in column `keyColumn` under `sort`;
// nothing when a key is neither text nor NULL or the rows cannot all be read.
template <typename Item, typename Read>
std::optional<std::vector<Item>> SortedRows(CatalogDatabase& db, const std::string& sql,
                                            int keyColumn, const SortOrderInfo& sort, Read read) {
  std::vector<Item> items;
  std::vector<std::optional<std::string>> keys;
  bool ok = db.query(sql);
  while (ok && db.nextRow()) {
    const int type = db.columnType(keyColumn);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) ok = false;
    items.push_back(read());
    keys.push_back(type == SQLITE_NULL ? std::nullopt : std::optional(db.columnText(keyColumn)));
  }
  ok = ok && db.lastErrorCode() == 0;
  db.finishQuery();
  if (!ok) return std::nullopt;
  return InOrder(items, keys, sort);
}

// Every book in one of the six orders, sorted here.
std::optional<std::vector<ListedBook>> SortedCatalog(CatalogDatabase& db,
                                                     const SortOrderInfo& sort) {
  return SortedRows<ListedBook>(
      db, "SELECT id, type, title, author, " + std::string(sort.column) + " FROM books;", 4, sort,
      [&] {
        return ListedBook{db.columnInteger64(0), db.columnText(1), db.columnText(2),
                          db.columnText(3)};
      });
}

}  // namespace

std::vector<ListedBook> ListCatalog(CatalogDatabase& db, const std::string& orderBy) {
  if (const SortOrderInfo* sort = SortOrderFor(orderBy.empty() ? kDefaultOrderBy : orderBy))
    if (auto sorted = SortedCatalog(db, *sort)) return std::move(*sorted);
  return ReadListed(db, CatalogListSql(orderBy));
}

std::vector<std::string> ListFacetValues(CatalogDatabase& db, FacetKind kind) {
  const char* column = kind == FacetKind::Genre       ? "genre"
                       : kind == FacetKind::Author    ? "author"
                       : kind == FacetKind::Publisher ? "publisher"
                                                      : nullptr;
  if (!column) return QueryFacetValues(db, kind);
  std::vector<std::string> values{kFacetAll};
  std::unordered_set<std::string> seen;
  bool ok = db.query("SELECT " + std::string(column) + " FROM books WHERE " + column + " <> '';");
  while (ok && db.nextRow()) {
    if (db.columnType(0) != SQLITE_TEXT) ok = false;
    auto [at, added] = seen.insert(db.columnText(0));
    if (added) values.push_back(*at);
  }
  ok = ok && db.lastErrorCode() == 0;
  db.finishQuery();
  if (!ok) return QueryFacetValues(db, kind);
  // Equal spellings keep the order the scan met them in.
  const std::vector<std::uint32_t> order = NoCaseOrder(
      values.size() - 1,
      [&](std::size_t i) { return std::optional<std::string_view>(values[i + 1]); },
      [](std::size_t i) { return static_cast<std::int64_t>(i); }, false);
  std::vector<std::string> sorted{kFacetAll};
  sorted.reserve(values.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(values[i + 1]));
  return sorted;
}

std::vector<BookEntry> ListViewEntries(CatalogDatabase& db, ViewState& view) {
  // Built first: it remembers the type segment and restores an empty order, as the statement's
  // text does.
  ApplyViewSql(view);
  const SortOrderInfo* sort = SortOrderFor(view.orderBy);
  if (!sort) return QueryApplyView(db, view);
  const std::string condition = ViewCondition(view);
  // The columns of the view's statement, then the key.
  static constexpr EntryColumns kColumns{
      .id = 0, .type = 1, .title = 2, .author = 3, .publisher = 5, .genre = 4, .rating = 6};
  const std::string sql = "SELECT id, type, title, author, genre, publisher, rating, " +
                          std::string(sort->column) + " FROM books" +
                          (condition.empty() ? "" : " WHERE " + condition) + ";";
  auto sorted = SortedRows<BookEntry>(db, sql, 7, *sort, [&] { return ReadEntry(db, kColumns); });
  if (!sorted) return QueryApplyView(db, view);
  return std::move(*sorted);
}

std::vector<ListedBook> ListView(CatalogDatabase& db, ViewState& view) {
  const bool filtered = !ViewCondition(view).empty();
  if (!filtered) {
    if (view.orderBy.empty()) view.orderBy = kDefaultOrderBy;
    return ListCatalog(db, view.orderBy);
  }
  return ToListed(ListViewEntries(db, view));
}

std::vector<ListedBook> ListType(CatalogDatabase& db, int segment) {
  if (TypeCodeForSegment(segment).empty()) return ListCatalog(db, kDefaultOrderBy);
  return ReadListed(db, ShowTypeSql(segment));
}

}  // namespace quillery
