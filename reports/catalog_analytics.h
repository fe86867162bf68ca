// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Collection statistics: counts and shares by type, genre, author and publisher, and the
// best-rated books. Each tab's rows are three display texts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_database.h"
#include "reports/job_progress.h"

struct sqlite3;
#include "text/letter_case.h"

namespace quillery {

enum class AnalyticsTab { BookType, Genre, Author, Publisher, TopRated };
inline constexpr std::array<AnalyticsTab, 5> kAnalyticsTabs = {
    AnalyticsTab::BookType, AnalyticsTab::Genre, AnalyticsTab::Author, AnalyticsTab::Publisher,
    AnalyticsTab::TopRated};

struct AnalyticsColumn {
  const char* title;
  int width;
};

struct AnalyticsTabLayout {
  const char* label;
  std::array<AnalyticsColumn, 3> columns;
  const char* query;
};

const AnalyticsTabLayout& AnalyticsTabInfo(AnalyticsTab tab);

using AnalyticsRow = std::array<std::string, 3>;

inline constexpr const char* kUnknownName = "(Unknown)";

// count / total x 100, in single precision, with two decimals and "%": 1 of 3 gives «33.33%».
std::string Percentage(std::int64_t count, std::int64_t total);

// A counting tab's rows from the query's (name, count) pairs in the order read: empty names
// become "(Unknown)" (so the empty text and the missing value make one row), rows ordered by
// count, highest first, equal counts in the order read.
std::vector<AnalyticsRow> CountRows(AnalyticsTab tab,
                                    const std::vector<std::pair<std::string, std::int64_t>>& read);

// A tab's rows from the catalogue; a failed query gives none.
std::vector<AnalyticsRow> LoadAnalyticsRows(CatalogDatabase& db, AnalyticsTab tab);
std::vector<AnalyticsRow> LoadAnalyticsRows(sqlite3* reader, AnalyticsTab tab);

// Every tab's rows, in kAnalyticsTabs' order, read through a read-only connection of their own
// (the catalogue's when the file cannot be opened twice). `job`, when given, counts the tabs
// and can stop the reading. May run on any thread.
std::vector<std::vector<AnalyticsRow>> LoadAllAnalyticsRows(CatalogDatabase& db,
                                                            JobProgress* job = nullptr);

}  // namespace quillery
