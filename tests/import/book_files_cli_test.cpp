// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli show, open, check and rescan, run as a user runs them: the real program on
// catalogues and book files in temporary folders, with a recording stand-in for the desktop's
// handler first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"
#include "import/book_files.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

using CliOutcome = test::ProcessResult;

// A folder of its own for the program's home and settings, a bin folder first on PATH (holding
// the stand-in `xdg-open` when a test writes one), and the catalogue.
struct Desk {
  TempDir dir;
  std::string db = dir.file("c.db");
  std::string bin = dir.file("bin");
  std::string opened = dir.file("opened");  // what the stand-in was asked to open
  Desk() { fs::create_directories(bin); }

  void StandInOpener(int status) const {
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\nexit " +
                                     std::to_string(status) + "\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  }

  CliOutcome Cli(const std::vector<std::string>& args, bool withPath = true) const {
    std::vector<std::string> all = {QUILLERY_CLI, "--db", db};
    all.insert(all.end(), args.begin(), args.end());
    const std::vector<std::string> env = {
        "HOME=" + dir.file("home"), "XDG_DATA_HOME=" + dir.file("home/data"),
        "XDG_CONFIG_HOME=" + dir.file("home/config"),
        "PATH=" + (withPath ? bin + ":/usr/bin:/bin" : bin), "LANG=C.UTF-8"};
    return test::RunProcess(dir, all, "/dev/null", &env);
  }

  void Sql(const std::string& sql) const {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
  }
};

std::string Iso8601Of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::tm tm{};
  gmtime_r(&st.st_mtim.tv_sec, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, st.st_mtim.tv_nsec);
  return text;
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(CliBookFiles, ShowOpenAndCheck) {
  Desk d;
  const std::string dune = d.dir.file("lib/Dune.epub");
  const std::string cafe = d.dir.file("lib/Caf\xE9.epub");  // a Latin-1 name
  WriteFile(dune, "dune bytes");
  WriteFile(cafe, "caf\xC3\xA9 bytes");
  ASSERT_EQ(d.Cli({"import", d.dir.file("lib")}).status, 0);
  d.Sql("INSERT INTO books(type,title,author) VALUES ('pdf','Unfiled','Unknown');");

  // show: the path as its bytes in text, and as JSON with U+FFFD for what is not UTF-8.
  CliOutcome r = d.Cli({"show", "1"});  // the walk is in byte order: "Caf\xE9" before "Dune"
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("\nfile: " + cafe + "\n")) << r.out;
  r = d.Cli({"show", "1", "--json"});
  ASSERT_EQ(r.status, 0);
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["file"]["path"], d.dir.file("lib/Caf\xEF\xBF\xBD.epub"));
  EXPECT_EQ(j["file"]["size"], 11);
  EXPECT_EQ(j["file"]["hash"], ContentHash("caf\xC3\xA9 bytes"));
  EXPECT_EQ(j["file"]["modified"], Iso8601Of(cafe));
  j = nlohmann::json::parse(d.Cli({"show", "2", "--json"}).out);
  EXPECT_EQ(j["file"]["path"], dune);
  EXPECT_EQ(j["title"], "Dune");
  r = d.Cli({"show", "3"});
  EXPECT_TRUE(r.out.ends_with("\nfile: null\n")) << r.out;
  EXPECT_TRUE(nlohmann::json::parse(d.Cli({"show", "3", "--json"}).out)["file"].is_null());

  // open: the exact bytes handed to the desktop's handler.
  d.StandInOpener(0);
  r = d.Cli({"open", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::ReadFile(d.opened), cafe);
  d.StandInOpener(4);
  r = d.Cli({"open", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "xdg-open could not open " + dune + " (exit status 4)")) << r.err;
  fs::remove(d.bin + "/xdg-open");
  r = d.Cli({"open", "2"}, /*withPath=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "cannot run xdg-open")) << r.err;
  d.StandInOpener(0);
  r = d.Cli({"open", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "the catalogue does not know the file of book 3")) << r.err;
  EXPECT_EQ(d.Cli({"open", "9"}).status, 1);
  EXPECT_EQ(d.Cli({"open"}).status, 2);
  EXPECT_EQ(d.Cli({"open", "x"}).status, 2);

  r = d.Cli({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2 found, 0 changed, 0 missing, 0 relinked, 1 without a record\n");

  // One file moved, the other deleted: both missing until the move is found.
  fs::create_directories(d.dir.file("moved"));
  fs::rename(dune, d.dir.file("moved/Dune.epub"));
  const std::string cafeBytes = test::ReadFile(cafe);
  fs::remove(cafe);
  r = d.Cli({"open", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "the book file could not be found: " + dune)) << r.err;
  r = d.Cli({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\tmissing\tCaf\xE9\t" + cafe + "\n2\tmissing\tDune\t" + dune +
                       "\n0 found, 0 changed, 2 missing, 0 relinked, 1 without a record\n");
  r = d.Cli({"check", "--relink", d.dir.file("moved"), "--json"});
  EXPECT_EQ(r.status, 1);
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["missing"], 1);
  EXPECT_EQ(j["relinked"], 1);
  EXPECT_EQ(j["withoutRecord"], 1);
  ASSERT_EQ(j["books"].size(), 2u);
  EXPECT_EQ(j["books"][1], nlohmann::json({{"id", 2},
                                           {"state", "relinked"},
                                           {"title", "Dune"},
                                           {"path", d.dir.file("moved/Dune.epub")},
                                           {"oldPath", dune}}));
  r = d.Cli({"open", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::ReadFile(d.opened), d.dir.file("moved/Dune.epub"));

  // The deleted one back, a byte longer: changed, and nothing is missing any more.
  WriteFile(cafe, cafeBytes + "!");
  r = d.Cli({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1\tchanged\tCaf\xE9\t" + cafe +
                       "\n1 found, 1 changed, 0 missing, 0 relinked, 1 without a record\n");
  EXPECT_EQ(d.Cli({"check", "--relink"}).status, 2);
  r = d.Cli({"check", "--relink", d.dir.file("nowhere")});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "not a folder: " + d.dir.file("nowhere"))) << r.err;
  EXPECT_EQ(d.Cli({"check", "--xml"}).status, 2);
}

TEST(CliBookFiles, RescanImportsWhatIsNewInTheFoldersImportedFrom) {
  Desk d;
  // Only an import makes a catalogue; a rescan of none says so.
  CliOutcome r = d.Cli({"rescan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "no catalogue at " + d.db)) << r.err;
  EXPECT_FALSE(fs::exists(d.db));
  ASSERT_EQ(d.Cli({"import", "-"}).status, 0);
  r = d.Cli({"rescan"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.err, "No folder to rescan")) << r.err;

  WriteFile(d.dir.file("lib/a/One.epub"), "one");
  WriteFile(d.dir.file("lib/Two.pdf"), "two");
  WriteFile(d.dir.file("loose/Three.cbz"), "three");
  ASSERT_EQ(d.Cli({"import", d.dir.file("lib"), d.dir.file("loose/Three.cbz")}).status, 0);
  r = d.Cli({"rescan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Processing 3 file(s)...\n")) << r.err;

  WriteFile(d.dir.file("lib/a/b/Four.epub"), "four");
  WriteFile(d.dir.file("loose/Five.mobi"), "five");
  r = d.Cli({"rescan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Processing 5 file(s)...\n")) << r.err;
  r = d.Cli({"list"});
  EXPECT_EQ(r.out,
            "5\tmobi\tFive\tUnknown\n4\tepub\tFour\tUnknown\n2\tepub\tOne\tUnknown\n"
            "3\tcbz\tThree\tUnknown\n1\tpdf\tTwo\tUnknown\n");

  // A folder that is gone (an unmounted drive) is passed over, and said so.
  fs::remove_all(d.dir.file("loose"));
  r = d.Cli({"rescan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "passing over a folder that is not there: " + d.dir.file("loose")))
      << r.err;
  fs::remove_all(d.dir.file("lib"));
  r = d.Cli({"rescan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "none of the folders imported from is there")) << r.err;
  EXPECT_EQ(d.Cli({"rescan", "now"}).status, 2);
}

// A catalogue from before the records: its books have none until their folders are imported again.
TEST(CliBookFiles, CatalogueFromBeforeTheRecordsIsFilledInByImportingAgain) {
  Desk d;
  d.Sql(std::string(kCreateBooksTable) +
        "INSERT INTO books(type,title,author) VALUES ('epub','Dune','Unknown'),"
        "('pdf','Emma','Unknown');");
  WriteFile(d.dir.file("lib/Dune.epub"), "dune");
  WriteFile(d.dir.file("lib/Emma.pdf"), "emma");
  CliOutcome r = d.Cli({"show", "1"});
  EXPECT_TRUE(r.out.ends_with("\nfile: null\n")) << r.out;
  r = d.Cli({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0 found, 0 changed, 0 missing, 0 relinked, 2 without a record\n");

  // Both books are held (the rule for duplicates finds them) and now get their files.
  r = d.Cli({"import", d.dir.file("lib")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nStored 0 of 2 Books; 2 already in the catalogue; 0 not read\n"))
      << r.err;
  EXPECT_EQ(d.Cli({"info"}).out.find("Books: 2\n") != std::string::npos, true);
  r = d.Cli({"show", "2"});
  EXPECT_TRUE(r.out.ends_with("\nfile: " + d.dir.file("lib/Emma.pdf") + "\n")) << r.out;
  r = d.Cli({"check"});
  EXPECT_EQ(r.out, "2 found, 0 changed, 0 missing, 0 relinked, 0 without a record\n");

  // Retitled by the user, a book is still known by its file: a copy of it under another name
  // is held like the file itself, and a new book is stored.
  d.Sql("UPDATE books SET title = 'Dune Messiah', author = 'Frank' WHERE id = 1;");
  fs::copy_file(d.dir.file("lib/Dune.epub"), d.dir.file("lib/Dune (copy).epub"));
  WriteFile(d.dir.file("lib/Sense.epub"), "sense");
  r = d.Cli({"import", d.dir.file("lib")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nStored 1 of 4 Books; 3 already in the catalogue; 0 not read\n"))
      << r.err;
  EXPECT_EQ(d.Cli({"list"}).out,
            "1\tepub\tDune Messiah\tFrank\n2\tpdf\tEmma\tUnknown\n3\tepub\tSense\tUnknown\n");
}

// Deleted means gone: a deleted book's path and hash are in neither the catalogue file, its
// log, nor a backup made afterwards; the exports never hold them; a backup holds the records.
TEST(CliBookFiles, DeletedBookLeavesNoTraceOfItsFileAndExportsNeverHoldOne) {
  Desk d;
  const std::string marker = d.dir.file("lib/Qzxv-Marker-Of-The-Deleted-Path.epub");
  const std::string kept = d.dir.file("lib/Kept.epub");
  WriteFile(marker, "deleted book's bytes");
  WriteFile(kept, "kept book's bytes");
  ASSERT_EQ(d.Cli({"import", d.dir.file("lib")}).status, 0);

  // Exports are the same with the records as without them.
  ASSERT_EQ(d.Cli({"export-csv", d.dir.file("with.csv")}).status, 0);
  ASSERT_EQ(d.Cli({"export-json", d.dir.file("with.json")}).status, 0);
  ASSERT_EQ(d.Cli({"backup", d.dir.file("before.db")}).status, 0);
  {
    sqlite3* copy = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(d.dir.file("before.db").c_str(), &copy, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(copy, "SELECT COUNT(*), MIN(path) FROM book_files;", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                          sqlite3_column_bytes(st, 1)),
              kept);
    sqlite3_finalize(st);
    sqlite3_close(copy);
  }
  const std::string catalogue = d.db;
  Desk bare;
  fs::copy_file(d.db, bare.db);
  bare.Sql("DROP TRIGGER book_files_forget; DROP TABLE book_files; DROP TABLE import_folders;");
  ASSERT_EQ(bare.Cli({"export-csv", d.dir.file("without.csv")}).status, 0);
  ASSERT_EQ(bare.Cli({"export-json", d.dir.file("without.json")}).status, 0);
  EXPECT_EQ(test::ReadFile(d.dir.file("with.csv")), test::ReadFile(d.dir.file("without.csv")));
  EXPECT_EQ(test::ReadFile(d.dir.file("with.json")), test::ReadFile(d.dir.file("without.json")));
  EXPECT_FALSE(Has(test::ReadFile(d.dir.file("with.csv")), d.dir.file("lib")));
  EXPECT_FALSE(Has(test::ReadFile(d.dir.file("with.json")), d.dir.file("lib")));

  // Another connection holds the catalogue open meanwhile, as the app would: the log stays.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(catalogue.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "SELECT COUNT(*) FROM books;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(d.Cli({"delete", "2"}).status, 0);  // the marker: "Kept" sorts first
  ASSERT_EQ(d.Cli({"backup", d.dir.file("after.db")}).status, 0);
  const std::string hash = ContentHash("deleted book's bytes");
  for (const std::string& file : {catalogue, catalogue + "-wal", d.dir.file("after.db")}) {
    SCOPED_TRACE(file);
    const std::string bytes = test::ReadFile(file);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(Has(bytes, marker));
    EXPECT_FALSE(Has(bytes, hash));
  }
  EXPECT_TRUE(Has(test::ReadFile(d.dir.file("before.db")), marker));  // the scan finds it
  sqlite3_close(holder);
  CliOutcome r = d.Cli({"check"});
  EXPECT_EQ(r.out, "1 found, 0 changed, 0 missing, 0 relinked, 0 without a record\n");

  // Emptying takes the records and the remembered folders with the books, from every byte.
  ASSERT_EQ(d.Cli({"clear", "--yes"}).status, 0);
  r = d.Cli({"check"});
  EXPECT_EQ(r.out, "0 found, 0 changed, 0 missing, 0 relinked, 0 without a record\n");
  EXPECT_TRUE(Has(d.Cli({"rescan"}).err, "No folder to rescan")) << r.err;
  for (const std::string& file : {catalogue, catalogue + "-wal"}) {
    SCOPED_TRACE(file);
    if (!fs::exists(file)) continue;  // the log may be gone with the last connection
    const std::string bytes = test::ReadFile(file);
    EXPECT_FALSE(Has(bytes, kept));
    EXPECT_FALSE(Has(bytes, d.dir.file("lib")));
    EXPECT_FALSE(Has(bytes, ContentHash("kept book's bytes")));
  }
}

}  // namespace
}  // namespace quillery
