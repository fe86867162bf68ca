// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line forms, run as a user would run them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "report_fixture.h"

namespace quillery {
namespace {

using test::Catalogue;

// Runs the built command-line program in a shell against a temporary catalogue and checks its exit
// status, its standard output and the files it writes. Cli builds the command, gathers the output
// and returns both in this struct. The tests fill the catalogue through their own connection and
// close it before the first run, so the program works on a file nobody else holds open. Exit
// status 0 stands for success, 1 for a refused operation and 2 for wrong usage.
struct CliRun {
  int status;
  std::string out;
};

CliRun Cli(const std::string& db, const std::string& args) {
  // The paths stand in single quotes for the shell, so neither they nor the arguments may contain
  // a stray one. Error output is discarded, leaving just standard output to compare.
  const std::string command = std::string("'") + QUILLERY_BINARY_DIR + "/cli/quillery-cli' --db '" +
                              db + "' " + args + " 2>/dev/null";
  CliRun r{-1, {}};
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Read to the end before pclose, since a program still writing to a closed pipe would be stopped
  // and its status lost.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  // A program ended by a signal has no exit code and is reported as -1, which no expected status
  // matches.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(CliReports, ExportBackupAndStats) {
  Catalogue c;
  c.exec(
      "INSERT INTO books (type, title, author, rating) VALUES "
      "('epub','A','ann',4),('pdf','B','bob',0);");
  c.db->close();

  // The name has no extension, so ".csv" is added, and the message must show the name really
  // written.
  CliRun r = Cli(c.path, "export-csv '" + c.dir.file("Catalog") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Export Complete!\nYour Book catalog was successfully exported to:\n" +
                       c.dir.file("Catalog.csv") + "\n");
  EXPECT_TRUE(
      test::ReadFile(c.dir.file("Catalog.csv")).ends_with("\n2,PDF,B,bob,,,,,,,,,,,,0,,USD\n"));

  r = Cli(c.path, "export-json '" + c.dir.file("Books.JSON") + "'");
  EXPECT_EQ(r.status, 0);
  // Three bytes stand before the JSON text in the exported file, and the parser starts after them.
  // The capital extension is accepted, so no second one is added.
  EXPECT_EQ(nlohmann::json::parse(test::ReadFile(c.dir.file("Books.JSON")).substr(3)).size(), 2u);

  r = Cli(c.path, "backup '" + c.dir.file("copy") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::exists(c.dir.file("copy")));
  EXPECT_EQ(Cli(c.path, "backup '" + c.path + "'").status, 1);

  r = Cli(c.path, "stats --json");
  ASSERT_EQ(r.status, 0);
  const nlohmann::json stats = nlohmann::json::parse(r.out);
  EXPECT_EQ(stats["Book Type"][0]["percentage"], "50.00%");
  EXPECT_EQ(stats["Author"].size(), 2u);
  // Book B has rating 0 and is missing from the list, and the rating is a JSON number, unlike the
  // percentage above.
  EXPECT_EQ(stats["Top Books by Rating"],
            nlohmann::json::parse(R"([{"title":"A","author":"Ann","rating":4}])"));
  EXPECT_EQ(Cli(c.path, "stats --xml").status, 2);

  // A catalogue itself named like an export is not exported over.
  const std::string named = c.dir.file("books.csv");
  std::filesystem::copy_file(c.path, named);
  EXPECT_EQ(Cli(named, "export-csv '" + named + "'").status, 1);
  EXPECT_EQ(Cli(named, "export-json '" + named + "'").status, 0);  // books.csv.json, beside it
  EXPECT_EQ(Cli(named, "info").out, "Catalogue: " + named + "\nBooks: 2\n");
  EXPECT_EQ(Cli(c.path, "export-csv").status, 2);
}

TEST(CliReports, JsonOutputsAreValidWhateverTheCatalogueHolds) {
  Catalogue c;
  // Casting a blob to TEXT stores its bytes unchecked, which is how invalid UTF-8 gets into the
  // columns.
  c.exec(
      "INSERT INTO books (type, title, author, publisher, genre, description) VALUES "
      "('epub', CAST(X'4361668E' AS TEXT), CAST(X'FF414E4E' AS TEXT), CAST(X'C3' AS TEXT), "
      "CAST(X'E282' AS TEXT), CAST(X'4361668E' AS TEXT));");
  c.db->close();
  // The strict parser refuses any byte that is not UTF-8; each output agrees with the export.
  const nlohmann::json shown = nlohmann::json::parse(Cli(c.path, "show 1 --json").out);
  EXPECT_EQ(shown["title"], "Caf\uFFFD");
  // The genre is E2 82, a three-byte character cut short, and each of its two bytes becomes its
  // own replacement character.
  EXPECT_EQ(shown["genre"], "\uFFFD\uFFFD");
  const nlohmann::json listed = nlohmann::json::parse(Cli(c.path, "list --json").out);
  EXPECT_EQ(listed[0]["author"], "\uFFFDANN");
  // The search finds the book by the valid letters ahead of the broken byte.
  const nlohmann::json found = nlohmann::json::parse(Cli(c.path, "search Caf --json").out);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["publisher"], "\uFFFD");
  const nlohmann::json stats = nlohmann::json::parse(Cli(c.path, "stats --json").out);
  EXPECT_EQ(stats["Genre"][0]["genre"], "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace quillery
