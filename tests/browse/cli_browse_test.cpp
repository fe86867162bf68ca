// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli list and search, run as a user would run them, on a catalogue in a temporary folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "browse/kept_lists.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

// Runs the built quillery-cli binary through a shell and checks its exit status and standard
// output. Each test fills a new catalogue through CatalogDatabase, closes it and then names it
// with --db, so the test and the program share only the file. A status of -1 means that popen
// failed or the command did not exit normally; no expectation here accepts it.
struct CliRun {
  int status = -1;
  std::string out;
};

CliRun Cli(const std::string& args) {
  CliRun r;
  const std::string cmd =
      std::string(QUILLERY_BINARY_DIR) + "/cli/quillery-cli " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A new catalogue at `path` holding the books the statement inserts.
void Seed(const std::string& path, const std::string& insert) {
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute(insert));
  db.close();
}

TEST(CliBrowse, ListAndSearch) {
  test::TempDir dir;
  const std::string path = dir.file("c.db");
  ASSERT_NO_FATAL_FAILURE(
      Seed(path,
           "INSERT INTO books(type,title,author,genre,rating,description,date) VALUES "
           "('pdf','Memoir','O''Brien','Bio',4,'',''),"
           "('epub','Dune Messiah','Frank Herbert','SF',3,'',''),"
           "('epub','Dune','Frank Herbert','SF',5,'the dune sea','1965-08-01');"));
  const std::string db = "--db '" + path + "' ";

  CliRun list = Cli(db + "list --type pdf --facet author \"O'Brien\" --sort 2");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "1\tpdf\tMemoir\tO'Brien\n");

  CliRun search = Cli(db + "search DUNE --json");
  ASSERT_EQ(search.status, 0);
  const auto j = nlohmann::json::parse(search.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << search.out;
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["title"], "Dune");  // 13.0 before 7.0
  EXPECT_EQ(j[0]["date"], "1965-08-01");
  EXPECT_EQ(j[0]["description"], "the dune sea");
  EXPECT_EQ(j[1]["title"], "Dune Messiah");

  EXPECT_EQ(Cli(db + "list --sort 7").status, 2);
  EXPECT_EQ(Cli(db + "list --type txt").status, 2);
  EXPECT_EQ(Cli(db + "search").status, 2);
}

// The command line's list and the window's kept lists order books by the same code: every sort
// of the whole catalogue, of one author's books and of one genre gives the same ids, ties
// (keys equal but for case, NULL and empty keys) in id order.
TEST(CliBrowse, ListsInTheWindowsOrder) {
  test::TempDir dir;
  const std::string path = dir.file("c.db");
  const char* const keys[] = {"dune", "Dune", "DUNE", "", "du", "NULL"};
  // Titles equal but for case need another type (one book per title, author and type).
  const char* const types[] = {"epub", "pdf", "mobi"};
  CatalogDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < 120; ++i) {
    auto key = [&](int k) {
      const std::string v = keys[(i * k + i / 7) % std::size(keys)];
      return v == "NULL" ? v : SqlQuote(v);
    };
    const std::int64_t id = (i * 37) % 127 + 1;  // ids out of insert order
    ASSERT_TRUE(db.execute(
        "INSERT INTO books (id, type, title, author, publisher, genre, date, modification_date) "
        "VALUES (" +
        std::to_string(id) + ", " + SqlQuote(types[i % 3]) + ", " +
        SqlQuote(keys[i % 3] + std::to_string(i % 40)) + ", " + SqlQuote(i % 2 ? "Ann" : "Bo") +
        ", " + key(3) + ", " + key(5) + ", " + key(7) + ", " + key(11) + ");"))
        << db.lastError();
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
  const auto cache = ListCache::Load(db.handle());
  ASSERT_TRUE(cache);
  auto cliIds = [&](const std::string& args) {
    const CliRun run = Cli("--db '" + path + "' list " + args);
    EXPECT_EQ(run.status, 0) << args;
    std::vector<std::int64_t> ids;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) ids.push_back(std::stoll(line));
    return ids;
  };
  struct Filter {
    const char* args;
    ViewFilter filter;
  };
  const Filter filters[] = {
      {"", ViewFilter{}},
      {"--facet author Ann", ViewFilter{"", static_cast<int>(FacetKind::Author), "Ann", 0}},
      {"--facet genre Dune", ViewFilter{"", static_cast<int>(FacetKind::Genre), "Dune", 0}},
  };
  for (const Filter& f : filters) {
    for (int n = 1; n <= 6; ++n) {
      const auto kept = cache->List(f.filter, n);
      ASSERT_TRUE(kept);
      std::vector<std::int64_t> windowIds;
      for (const ListedBook& b : *kept) windowIds.push_back(b.id);
      EXPECT_FALSE(windowIds.empty()) << f.args;
      EXPECT_EQ(cliIds(std::string(f.args) + " --sort " + std::to_string(n)), windowIds)
          << f.args << " --sort " << n;
    }
  }
}

// Deleting and emptying from the command line: the same operations as the window, so the books'
// words are gone from the file when the program ends; letters outside ASCII match either case.
TEST(CliBrowse, DeleteClearAndSearchWithoutRegardToCase) {
  test::TempDir dir;
  const std::string path = dir.file("c.db");
  ASSERT_NO_FATAL_FAILURE(
      Seed(path,
           "INSERT INTO books(type,title,author,notes) VALUES "
           "('epub','\xC3\x89MILE','Zola','qzvclimark'),('epub','Nana','Zola',''),"
           "('epub','Germinal','Zola','');"));
  const std::string db = "--db '" + path + "' ";
  auto titles = [&](const std::string& text) {
    CliRun r = Cli(db + "search '" + text + "' --json");
    std::vector<std::string> out;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_array()) {
      for (const auto& b : j) out.push_back(b["title"]);
    }
    return out;
  };
  EXPECT_EQ(titles("\xC3\xA9mile"), std::vector<std::string>{"\xC3\x89MILE"});
  EXPECT_EQ(titles("qzvclimark"), std::vector<std::string>{"\xC3\x89MILE"});

  CliRun del = Cli(db + "delete 1");
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.out, "Deleted book 1\n");
  EXPECT_TRUE(titles("qzvclimark").empty());
  EXPECT_EQ(test::ReadFile(path).find("qzvclimark"), std::string::npos);
  EXPECT_EQ(Cli(db + "delete 1").status, 1);  // no such book any more
  EXPECT_EQ(Cli(db + "delete 0").status, 1);
  EXPECT_EQ(Cli(db + "delete x").status, 2);
  EXPECT_EQ(Cli(db + "delete").status, 2);

  EXPECT_EQ(Cli(db + "clear").status, 2);  // not without --yes
  EXPECT_EQ(titles("zola").size(), 2u);
  CliRun clear = Cli(db + "clear --yes");
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(clear.out, "Deleted 2 books\n");
  EXPECT_TRUE(titles("zola").empty());
  EXPECT_EQ(test::ReadFile(path).find("Germinal"), std::string::npos);
  EXPECT_NE(Cli(db + "info").out.find("Books: 0"), std::string::npos);
}

}  // namespace
}  // namespace quillery
