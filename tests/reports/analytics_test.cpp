// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_analytics.h"

#include <gtest/gtest.h>

#include "catalog/sql_text.h"
#include "report_fixture.h"

namespace quillery {
namespace {

using test::Catalogue;

// Checks the rows behind the analytics tabs: grouping, labels, order, limits and percentages. Most
// tests fill a fresh catalogue through SQL and read it back with LoadAnalyticsRows, while
// Percentage and CountRows are also called directly on plain numbers. A row is three strings,
// which for the counting tabs are label, count and share, and for the best-rated tab title, author
// and rating. One test reads the tabs with and without an index to show that it affects speed and
// not content.
TEST(Analytics, Percentages) {
  EXPECT_EQ(Percentage(2, 3), "66.67%");
  EXPECT_EQ(Percentage(1, 3), "33.33%");
  EXPECT_EQ(Percentage(5, 5), "100.00%");
  EXPECT_EQ(Percentage(1, 8), "12.50%");
  EXPECT_EQ(Percentage(0, 0), "0.00%");
}

TEST(Analytics, TypeSpellingsMakeOneRow) {
  Catalogue c;
  // Three spellings of one type among five books make 3 of 5, or 60%.
  c.exec(
      "INSERT INTO books (type, title, genre) VALUES ('epub','a','sf'),('EPUB','b','sf'),"
      "('Epub','c','Fantasy'),('pdf','d',NULL),('pdf','e','');");
  const std::vector<AnalyticsRow> types = LoadAnalyticsRows(*c.db, AnalyticsTab::BookType);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], (AnalyticsRow{"EPUB", "3", "60.00%"}));
  EXPECT_EQ(types[1], (AnalyticsRow{"PDF", "2", "40.00%"}));
  // The empty genre and the missing one are one "(Unknown)" row holding both.
  const std::vector<AnalyticsRow> genres = LoadAnalyticsRows(*c.db, AnalyticsTab::Genre);
  ASSERT_EQ(genres.size(), 3u);
  EXPECT_EQ(genres[0][1], "2");
  EXPECT_EQ(genres[1][1], "2");
  EXPECT_EQ(genres[2], (AnalyticsRow{"Fantasy", "1", "20.00%"}));
  // Two genres tie at two books, so their names are sorted before comparing and the test does not
  // depend on the order of equal counts.
  std::vector<std::string> names = {genres[0][0], genres[1][0]};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"(Unknown)", "Sf"}));
}

TEST(Analytics, CountRowsFromReadPairs) {
  // The pairs come in no useful order and total 6, so the rows must be sorted by count and 3 of 6
  // becomes 50.00%.
  const auto rows = CountRows(AnalyticsTab::Genre, {{"horror", 2}, {"", 1}, {"poetry", 3}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (AnalyticsRow{"Poetry", "3", "50.00%"}));
  EXPECT_EQ(rows[1], (AnalyticsRow{"Horror", "2", "33.33%"}));
  EXPECT_EQ(rows[2], (AnalyticsRow{"(Unknown)", "1", "16.67%"}));
  // Book types are shown in capitals, and that reaches the label for an empty value too.
  EXPECT_EQ(CountRows(AnalyticsTab::BookType, {{"", 1}})[0][0], "(UNKNOWN)");
}

TEST(Analytics, LimitsAndSharesOfListedGroups) {
  Catalogue c;
  std::string sql = "INSERT INTO books (type, title, author, publisher) VALUES ";
  // 150 authors: the first 20 with three books each, the rest with one.
  for (int a = 0; a < 150; ++a) {
    for (int k = 0; k < (a < 20 ? 3 : 1); ++k) {
      // The comma is left out just once, when both a and k are 0.
      sql += std::string(a || k ? "," : "") + "('epub', " +
             SqlQuote("t" + std::to_string(a) + "_" + std::to_string(k)) + ", " +
             SqlQuote("author " + std::to_string(a)) + ", 'pub')";
    }
  }
  c.exec(sql + ";");
  const auto authors = LoadAnalyticsRows(*c.db, AnalyticsTab::Author);
  // The list stops at 100 of the 150 authors, and shares are taken of the listed books alone: 20
  // times 3 plus 80 makes 140, not the 190 in the table.
  ASSERT_EQ(authors.size(), 100u);
  double sum = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(authors[i][1], i < 20 ? "3" : "1");
    // std::stod stops at the percent sign. The rounded shares come to 20 times 2.14 plus 80 times
    // 0.71, which is 99.6, hence the tolerance below.
    sum += std::stod(authors[i][2]);
  }
  EXPECT_EQ(authors[0][2], "2.14%");  // 3 of the 60 + 80 books of the listed groups
  EXPECT_NEAR(sum, 100.0, 0.5);       // each share rounded to two decimals
  EXPECT_EQ(LoadAnalyticsRows(*c.db, AnalyticsTab::Publisher),
            (std::vector<AnalyticsRow>{{"Pub", "190", "100.00%"}}));
}

TEST(Analytics, TopRated) {
  Catalogue c;
  // The two spellings of Dune merge, and the entry rated 9 supplies the title as written. The tie
  // at 9 is settled by title, and the unrated "Zero" is left out.
  c.exec(
      "INSERT INTO books (type, title, author, rating) VALUES "
      "('epub','Dune','frank herbert',7),('pdf','dune','FRANK HERBERT',9),"
      "('epub','Zero','x',0),('epub','beta','ann',9),('epub','Alpha','bob',3);");
  // One row per title and author, from the entry with the highest rating.
  EXPECT_EQ(LoadAnalyticsRows(*c.db, AnalyticsTab::TopRated),
            (std::vector<AnalyticsRow>{
                {"beta", "Ann", "9"}, {"dune", "Frank Herbert", "9"}, {"Alpha", "Bob", "3"}}));
  // Thirty more rated titles join the three already listed, so 33 candidates are cut to 20.
  std::string sql = "INSERT INTO books (type, title, author, rating) VALUES ";
  for (int i = 0; i < 30; ++i)
    sql += std::string(i ? "," : "") + "('cbz','n" + std::to_string(i) + "','a',5)";
  c.exec(sql + ";");
  EXPECT_EQ(LoadAnalyticsRows(*c.db, AnalyticsTab::TopRated).size(), 20u);
}

// The index that makes the best-rated tab cheap must not change a single row: equal ratings
// within one title and author in several spellings and types, many equal counts, empty and
// missing values. Every tab is read with the index and again after dropping it.
TEST(Analytics, RowsAreTheSameWithoutTheBestRatedIndex) {
  Catalogue c;
  const char* const types[] = {"epub", "PDF", "cbz", "Mobi", "azw3"};
  const char* const titles[] = {"Dune", "dune", "DUNE", "Emma", "emma", "Zero", "", "Ulysses"};
  const char* const authors[] = {"Frank", "frank", "Jane", "", "Ann O'Neil"};
  std::string sql = "INSERT INTO books (type, title, author, publisher, genre, rating) VALUES ";
  int n = 0;
  for (const char* type : types) {
    for (const char* title : titles) {
      for (const char* author : authors) {
        // The remainders of n spread the values over the 200 combinations: every seventh publisher
        // is missing, every fifth genre is empty, and every fourth rating is 9 with the others
        // between 0 and 2.
        sql += std::string(n ? "," : "") + "(" + SqlQuote(type) + "," + SqlQuote(title) + "," +
               SqlQuote(author) + "," + (n % 7 == 0 ? "NULL" : SqlQuote(n % 3 ? "Pub" : "pub")) +
               "," + (n % 5 == 0 ? "''" : SqlQuote("g" + std::to_string(n % 4))) + "," +
               std::to_string(n % 4 == 0 ? 9 : n % 3) + ")";
        ++n;
      }
    }
  }
  // The spellings may clash under a uniqueness rule, and skipping those rows keeps the rest of the
  // insert.
  c.exec(sql + " ON CONFLICT DO NOTHING;");
  c.exec("ANALYZE;");
  ASSERT_TRUE(c.db->query(std::string("EXPLAIN QUERY PLAN ") +
                          AnalyticsTabInfo(AnalyticsTab::TopRated).query));
  // Column 3 of EXPLAIN QUERY PLAN holds the readable step.
  std::string plan;
  while (c.db->nextRow()) plan += c.db->columnText(3) + "\n";
  c.db->finishQuery();
  // Without this the comparison could pass for nothing: if the index were not used, both readings
  // would follow the same plan.
  EXPECT_NE(plan.find("COVERING INDEX idx_books_rated"), std::string::npos) << plan;
  std::vector<std::vector<AnalyticsRow>> with;
  for (AnalyticsTab tab : kAnalyticsTabs) with.push_back(LoadAnalyticsRows(*c.db, tab));
  EXPECT_GE(with[4].size(), 10u);
  c.exec("DROP INDEX idx_books_rated;");
  for (std::size_t t = 0; t < kAnalyticsTabs.size(); ++t) {
    EXPECT_EQ(LoadAnalyticsRows(*c.db, kAnalyticsTabs[t]), with[t]) << t;
  }
}

TEST(Analytics, EmptyOrBrokenCatalogueGivesEmptyLists) {
  Catalogue c;
  for (AnalyticsTab tab : kAnalyticsTabs) EXPECT_TRUE(LoadAnalyticsRows(*c.db, tab).empty());
  // With the table gone the queries cannot run, and the caller still gets an empty list.
  c.exec("DROP TABLE books;");
  for (AnalyticsTab tab : kAnalyticsTabs) EXPECT_TRUE(LoadAnalyticsRows(*c.db, tab).empty());
}

}  // namespace
}  // namespace quillery
