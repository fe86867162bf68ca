// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli: the catalogue from the command line, over the same core as the desktop app.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace quillery::cli {

namespace {

struct Command {
  const char* name;
  int (*run)(CatalogDatabase&, const Args&);
  const char* usage;
  // Commands that only read open the catalogue for reading: they create no catalogue, and leave
  // the file as they found it (no upkeep at the end, no migration, no search data built), so
  // that they never disturb the app or another program working on it.
  OpenMode mode;
  // Only an import makes a catalogue where none is: deleting from nothing makes nothing.
  bool creates = false;
};

constexpr OpenMode kReads = OpenMode::ReadOnly;
constexpr OpenMode kWrites = OpenMode::ReadWrite;

const Command kCommands[] = {
    {"info", CmdInfo, "info                      the catalogue's path and number of books", kReads},
    {"import", CmdImport, "import PATH...|-          import book files and folders (- reads paths from stdin)", kWrites, true},
    {"show", CmdShow, "show ID [--json]          every column of one book as stored, and its file", kReads},
    {"open", CmdOpen, "open ID                   open the book's file with the desktop's application", kReads},
    // Writes: a moved file found is relinked.
    {"check", CmdCheck,
     "check [--relink DIR...] [--json]\n"
     "                            whether each book's file is still where it was imported from;\n"
     "                            a moved one is looked for in DIR and the folders imported from",
     kWrites},
    // An import like any other, so it may make the catalogue too.
    {"rescan", CmdRescan, "rescan                    import what is new in the folders imported from", kWrites, true},
    {"list", CmdList,
     "list [--type epub|mobi|azw3|cbz|pdf] [--facet genre|publisher|author|rating VALUE]\n"
     "       [--sort 1-6] [--json]   the books as the grid lists them (id, type, title, author)", kReads},
    {"search", CmdSearch, "search TEXT [--json]      the books the search field finds, best first", kReads},
    {"export-csv", CmdExportCsv, "export-csv PATH           every book as CSV (\".csv\" added when missing)", kReads},
    {"export-json", CmdExportJson, "export-json PATH          every book as JSON (\".json\" added when missing)", kReads},
    {"backup", CmdBackup, "backup PATH               a standalone copy of the catalogue file", kReads},
    {"delete", CmdDelete, "delete ID                 delete one book (no question asked)", kWrites},
    {"clear", CmdClear, "clear --yes               delete every book and compact the catalogue", kWrites},
    {"stats", CmdStats, "stats [--json]            counts by type, genre, author, publisher; top rated", kReads},
};

}  // namespace

int PrintUsage() {
  std::cerr << "usage: quillery-cli [--db PATH] COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& c : kCommands) std::cerr << "  " << c.usage << "\n";
  std::cerr << "\n--db PATH opens another catalogue file instead of the app's own.\n";
  return 2;
}

int CmdInfo(CatalogDatabase& db, const Args& args) {
  if (!args.empty()) return PrintUsage();
  long long books = 0;
  const bool read = db.query("SELECT COUNT(*) FROM books;") && db.nextRow();
  if (read) books = db.columnInteger64(0);
  const std::string error = db.lastError();
  db.finishQuery();
  if (!read) {
    if (!db.damaged()) std::cerr << "quillery-cli: cannot read the catalogue: " << error << "\n";
    return 1;
  }
  std::cout << "Catalogue: " << db.path() << "\nBooks: " << books << "\n";
  return 0;
}

}  // namespace quillery::cli

int main(int argc, char** argv) {
  using namespace quillery;
  // With TZ unset, glibc looks at the time-zone file again on every mktime, and libarchive
  // calls mktime for each archive entry; naming the same file once keeps the same local time.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");  // numbers always with a "." decimal point

  std::string dbPath;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--db") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return cli::PrintUsage();
      dbPath = argv[++i];
    } else if (std::strncmp(argv[i], "--db=", 5) == 0) {
      dbPath = argv[i] + 5;
      if (dbPath.empty()) return cli::PrintUsage();
    } else {
      break;
    }
  }
  if (i >= argc) return cli::PrintUsage();
  const std::string name = argv[i++];
  cli::Args args(argv + i, argv + argc);

  for (const auto& c : cli::kCommands) {
    if (name != c.name) continue;
    // Only a command that may create the catalogue makes the app's data folder for it.
    CatalogDatabase db(dbPath.empty() ? DefaultCatalogPath(c.creates) : dbPath);
    std::error_code missing;
    if (!c.creates && c.mode == OpenMode::ReadWrite &&
        !std::filesystem::exists(db.path(), missing) && !missing) {
      std::cerr << "Cannot open the database: no catalogue at " << db.path() << "\n";
      return 1;
    }
    if (!db.open(c.mode)) {
      if (db.damaged()) {
        std::cerr << DamagedCatalogText(db.path(), db.damageMessage());
      } else {
        std::cerr << "Cannot open the database: " << db.lastError() << "\n";
      }
      return 1;
    }
    if (c.mode == OpenMode::ReadWrite && db.readOnly()) {
      // Said before the command runs, so its own failures read in that light.
      std::cerr << "quillery-cli: " << ReadOnlyCatalogText(db.path(), db.readOnlyReason());
    }
    int status = c.run(db, args);
    db.close();
    // Damage met on the way (the closing upkeep reads every page) may have cut a listing or an
    // export short: never a success.
    if (db.damaged()) {
      std::cerr << DamagedCatalogText(db.path(), db.damageMessage());
      status = 1;
    }
    return status;
  }
  return cli::PrintUsage();
}
