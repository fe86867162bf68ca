// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_analytics.h"
#include "text/number.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

namespace quillery {

namespace {

// Turns grouped counts over the books table into display rows for the statistics tabs. Each kSpecs
// entry pairs a tab's title and columns with its SQL, and both LoadAnalyticsRows overloads run
// that SQL. Name and count pairs then pass through CountRows, which merges, sorts and adds shares,
// while top-rated rows bypass it. LoadAllAnalyticsRows runs the tabs in turn, on a separate reader
// when that has a handle and on the caller's database otherwise.
const AnalyticsTabLayout kSpecs[] = {
    {"Book Type",
     {{{"Type", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(type) AS type, COUNT(*) AS count FROM books GROUP BY LOWER(type) ORDER BY "
     "count DESC;"},
    {"Genre",
     {{{"Genre", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(genre) AS genre, COUNT(*) AS count FROM books GROUP BY LOWER(genre) ORDER BY "
     "count DESC LIMIT 100;"},
    {"Author",
     {{{"Author", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(author) AS author, COUNT(*) FROM books GROUP BY LOWER(author) ORDER BY "
     "COUNT(*) DESC LIMIT 100;"},
    {"Publisher",
     {{{"Publisher", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(publisher), COUNT(*) FROM books GROUP BY LOWER(publisher) ORDER BY COUNT(*) "
     "DESC LIMIT 100;"},
    {"Top Books by Rating",
     {{{"Title", 320}, {"Author", 200}, {"Rating", 80}}},
     "SELECT title, author, MAX(rating) AS rating FROM books WHERE rating > 0 GROUP BY "
     "LOWER(title), LOWER(author) ORDER BY rating DESC, title COLLATE NOCASE ASC LIMIT 20;"},
};

}  // namespace

const AnalyticsTabLayout& AnalyticsTabInfo(AnalyticsTab tab) {
  // The enum value is used unchecked as the array index, so the order of kSpecs must follow the
  // order of AnalyticsTab.
  return kSpecs[static_cast<int>(tab)];
}

std::string Percentage(std::int64_t count, std::int64_t total) {
  // Guards the division below when no rows were counted. Otherwise 1 of 8 gives a share of 12.5.
  if (total <= 0) return "0.00%";
  const float share =
      static_cast<float>(static_cast<double>(count) / static_cast<double>(total) * 100.0);
  return TwoDecimals(static_cast<double>(share)) + "%";
}

std::vector<AnalyticsRow> CountRows(AnalyticsTab tab,
                                    const std::vector<std::pair<std::string, std::int64_t>>& read) {
  // The empty text and the missing value are separate groups in SQL but one "(Unknown)" row
  // here; their counts are added so the shares still sum to 100%.
  std::vector<std::pair<std::string, std::int64_t>> table;
  std::unordered_map<std::string, std::size_t> index;
  // Sums only the rows read, so under a query with LIMIT 100 the shares are relative to the groups
  // listed.
  std::int64_t total = 0;
  for (const auto& [rawName, count] : read) {
    const std::string name = rawName.empty() ? kUnknownName : rawName;
    // The candidate value is the position the name would take in table; for a repeated name,
    // it->second is the earlier position. Empty 3, "fantasy" 5, empty 2 become two rows of 5 each,
    // with a total of 10.
    auto [it, added] = index.try_emplace(name, table.size());
    if (added) {
      table.emplace_back(name, count);
    } else {
      table[it->second].second += count;
    }
    total += count;
  }
  // Merging can lift a row above its place in the SQL order, so the rows are sorted again; equal
  // counts keep the order in which they were first read.
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<AnalyticsRow> rows;
  rows.reserve(table.size());
  for (const auto& [name, count] : table) {
    rows.push_back({tab == AnalyticsTab::BookType ? UpperCase(name) : Capitalise(name),
                    Decimal(count), Percentage(count, total)});
  }
  return rows;
}

std::vector<AnalyticsRow> LoadAnalyticsRows(CatalogDatabase& db, AnalyticsTab tab) {
  std::vector<AnalyticsRow> rows;
  if (!db.query(AnalyticsTabInfo(tab).query)) {
    db.finishQuery();
    return rows;
  }
  // These rows keep the query's order and limit, and their third cell is the rating instead of a
  // share.
  if (tab == AnalyticsTab::TopRated) {
    while (db.nextRow()) {
      rows.push_back(
          {db.columnText(0), Capitalise(db.columnText(1)), Decimal(db.columnInteger64(2))});
    }
    db.finishQuery();
    return rows;
  }
  std::vector<std::pair<std::string, std::int64_t>> read;
  while (db.nextRow()) read.emplace_back(db.columnText(0), db.columnInteger64(1));
  db.finishQuery();
  return CountRows(tab, read);
}

namespace {

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // SQL NULL becomes empty text here, which CountRows then folds into the unknown row.
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

std::vector<AnalyticsRow> LoadAnalyticsRows(sqlite3* reader, AnalyticsTab tab) {
  std::vector<AnalyticsRow> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(reader, AnalyticsTabInfo(tab).query, -1, &statement, nullptr) !=
      SQLITE_OK) {
    // After a failed prepare the statement is null, and finalizing null does nothing.
    sqlite3_finalize(statement);
    return rows;
  }
  std::vector<std::pair<std::string, std::int64_t>> read;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (tab == AnalyticsTab::TopRated) {
      rows.push_back({ColumnText(statement, 0), Capitalise(ColumnText(statement, 1)),
                      Decimal(sqlite3_column_int64(statement, 2))});
    } else {
      read.emplace_back(ColumnText(statement, 0), sqlite3_column_int64(statement, 1));
    }
  }
  sqlite3_finalize(statement);
  return tab == AnalyticsTab::TopRated ? rows : CountRows(tab, read);
}

std::vector<std::vector<AnalyticsRow>> LoadAllAnalyticsRows(CatalogDatabase& db, JobProgress* job) {
  // One slot per tab from the start: a closed database or a cancelled job leaves the remaining
  // slots empty, and positions still match kAnalyticsTabs.
  std::vector<std::vector<AnalyticsRow>> tabs(kAnalyticsTabs.size());
  if (!db.isOpen()) return tabs;
  CatalogueReader reader(db.path());
  if (job) {
    job->SetTotal(static_cast<std::int64_t>(kAnalyticsTabs.size()));
    job->Watch(reader.handle());
  }
  for (std::size_t i = 0; i < kAnalyticsTabs.size(); ++i) {
    if (job && job->Cancelled()) break;
    tabs[i] = reader.handle() ? LoadAnalyticsRows(reader.handle(), kAnalyticsTabs[i])
                              : LoadAnalyticsRows(db, kAnalyticsTabs[i]);
    if (job) job->Advance();
  }
  // Withdraws the handle from the job before reader goes out of scope on return.
  if (job) job->Watch(nullptr);
  return tabs;
}

}  // namespace quillery
