// quillery-cli list and search, run as a user would run them, on a catalogue in a temporary folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>

#include "catalog/catalog_database.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

struct CliRun {
  int status = -1;
  std::string out;
};

CliRun Cli(const std::string& args) {
  CliRun r;
  const std::string cmd = std::string(QUILLERY_BINARY_DIR) + "/cli/quillery-cli " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(CliBrowse, ListAndSearch) {
  test::TempDir dir;
  const std::string path = dir.file("c.db");
  {
    CatalogDatabase db(path);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.execute(
        "INSERT INTO books(type,title,author,genre,rating,description,date) VALUES "
        "('pdf','Memoir','O''Brien','Bio',4,'',''),"
        "('epub','Dune Messiah','Frank Herbert','SF',3,'',''),"
        "('epub','Dune','Frank Herbert','SF',5,'the dune sea','1965-08-01');"));
    db.close();
  }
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

}  // namespace
}  // namespace quillery
