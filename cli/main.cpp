// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli: the catalogue from the command line, over the same core as the desktop app.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "generated/version.h"
#include "import/usable_cpus.h"
#include "reports/job_progress.h"

namespace quillery::cli {

namespace {

struct Command {
  const char* name;
  int (*run)(Catalogue&, const Args&);
  const char* synopsis;  // the arguments, as the command's usage line gives them
  const char* summary;   // one line of the overview
  const char* details;   // the rest of the command's own help: what it does, its options
  // Commands that only read open the catalogue for reading: they create no catalogue, and leave
  // the file as they found it (no upkeep at the end, no migration, no search data built), so
  // that they never disturb the app or another program working on it.
  OpenMode mode;
};

constexpr OpenMode kReads = OpenMode::ReadOnly;
constexpr OpenMode kWrites = OpenMode::ReadWrite;

const Command kCommands[] = {
    {"info", CmdInfo, "info", "the catalogue's path and number of books",
     "Prints the catalogue's path and how many books it holds.\n", kReads},
    {"import", CmdImport, "import PATH...|-", "import book files and folders",
     "Imports book files (EPUB, MOBI, AZW3, PDF, CBZ) and the book files under folders, and\n"
     "creates the catalogue when there is none. Progress and the files not read (with the\n"
     "reason) go to standard error; the closing line says how many books were stored, how many\n"
     "were already in the catalogue and how many were not read.\n"
     "\n"
     "  -     read the paths from standard input, one per line\n"
     "  --    every argument after it is a path, even one that begins with -\n",
     kWrites},
    {"show", CmdShow, "show ID [--json]", "every column of one book as stored, and its file",
     "Prints every column of the book with this id, as the catalogue stores it, and its file:\n"
     "the path (\"null\" when the catalogue does not know it), and with --json its size,\n"
     "modification time and hash too.\n"
     "\n"
     "  --json   as one JSON object\n",
     kReads},
    {"open", CmdOpen, "open ID", "open the book's file with the desktop's application",
     "Opens the file of the book with this id in the desktop's default application for it.\n",
     kReads},
    // Writes: a moved file found is relinked.
    {"check", CmdCheck, "check [--relink DIR...] [--json]",
     "whether each book's file is still where it was imported from",
     "Checks every book's recorded file: one line for each changed, missing or relinked book,\n"
     "then the counts. A missing file is looked for, by size and content, in the folders\n"
     "imported from and in each DIR, and relinked when found. Nothing is deleted from the\n"
     "catalogue; the status is 1 when a file is still missing.\n"
     "\n"
     "  --relink DIR...   look for moved files in these folders too\n"
     "  --json            as one JSON object\n",
     kWrites},
    {"rescan", CmdRescan, "rescan", "import what is new in the folders imported from",
     "Imports the book files that are new in the folders imported from before, as the import\n"
     "does; a folder that is not there is passed over and named.\n",
     kWrites},
    {"list", CmdList, "list [--type TYPE] [--facet KIND VALUE] [--sort N] [--json]",
     "the books as the window's grid lists them",
     "Prints the books as the window's grid lists them: id, type, title and author, separated\n"
     "by tabs.\n"
     "\n"
     "  --type TYPE          only this type: epub, mobi, azw3, cbz or pdf\n"
     "  --facet KIND VALUE   only the books whose genre, publisher, author or rating is VALUE\n"
     "  --sort N             the window's sort order N, 1 to 6\n"
     "  --json               as a JSON array\n",
     kReads},
    {"search", CmdSearch, "search [--json] [--] TEXT...", "the books the search field finds",
     "Prints the books that the window's search field finds for TEXT, best first (the words\n"
     "are one search text). An empty TEXT lists the whole catalogue.\n"
     "\n"
     "  --json   as a JSON array\n"
     "  --       every argument after it is search text, even one that begins with -\n",
     kReads},
    {"export-csv", CmdExportCsv, "export-csv PATH|-", "every book as CSV",
     "Writes every book to the CSV file PATH (\".csv\" is added when missing), replacing it\n"
     "only once it is complete.\n"
     "\n"
     "  -   write the CSV to standard output instead, and nothing else\n",
     kReads},
    {"export-json", CmdExportJson, "export-json PATH|-", "every book as JSON",
     "Writes every book to the JSON file PATH (\".json\" is added when missing), replacing it\n"
     "only once it is complete.\n"
     "\n"
     "  -   write the JSON to standard output instead, and nothing else\n",
     kReads},
    {"backup", CmdBackup, "backup PATH", "a standalone copy of the catalogue file",
     "Writes a standalone copy of the catalogue file to PATH.\n", kReads},
    {"delete", CmdDelete, "delete ID", "delete one book",
     "Deletes the book with this id, without a question.\n", kWrites},
    {"clear", CmdClear, "clear --yes", "delete every book",
     "Deletes every book and compacts the catalogue file.\n"
     "\n"
     "  --yes   required: it says that every book is to go\n",
     kWrites},
    {"stats", CmdStats, "stats [--json]", "counts by type, genre, author, publisher; top rated",
     "Prints the analytics tables: books by type, genre, author and publisher, and the best\n"
     "rated books.\n"
     "\n"
     "  --json   as one JSON object of arrays\n",
     kReads},
};

constexpr const char* kExitStatusText =
    "exit status: 0 success, 1 failure, 2 usage error (an unknown command, option or argument)\n";

void PrintUsage(std::ostream& out) {
  out << "usage: quillery-cli [--db PATH] COMMAND [ARGS]\n"
         "       quillery-cli --help | --version\n"
         "       quillery-cli COMMAND --help\n"
         "\n"
         "commands:\n";
  for (const Command& c : kCommands) {
    std::string name = c.name;
    name.resize(13, ' ');
    out << "  " << name << c.summary << "\n";
  }
  out << "\n"
         "options:\n"
         "  --db PATH    use this catalogue file instead of the app's own\n"
         "  -h, --help   print this help\n"
         "  --version    print the version\n"
         "\n"
      << kExitStatusText;
}

void PrintCommandHelp(const Command& c) {
  std::cout << "usage: quillery-cli [--db PATH] " << c.synopsis << "\n\n"
            << c.details << "\n"
            << kExitStatusText;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int UsageError(const std::string& command, const std::string& what) {
  const std::string program = command.empty() ? "quillery-cli" : "quillery-cli " + command;
  std::cerr << program << ": " << what << "; see '" << program << " --help'\n";
  return kUsageError;
}

int UnknownOption(const std::string& command, const std::string& option) {
  return UsageError(command, "unknown option '" + option + "'");
}

int UnexpectedArgument(const std::string& command, const std::string& argument) {
  return UsageError(command, "unexpected argument '" + argument + "'");
}

bool ParseBookId(const std::string& text, std::int64_t& id) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  return ec == std::errc() && ptr == end;
}

int BookIdArgument(const std::string& command, const std::string& text, std::int64_t& id) {
  if (text.empty()) return UsageError(command, "which book? give its id");
  if (!ParseBookId(text, id)) return UsageError(command, "'" + text + "' is not a book id");
  return kSuccess;
}

int OnlyBookId(const std::string& command, const Args& args, std::int64_t& id) {
  if (args.empty()) return BookIdArgument(command, "", id);
  if (LooksLikeOption(args[0])) return UnknownOption(command, args[0]);
  if (args.size() > 1) return UnexpectedArgument(command, args[1]);
  return BookIdArgument(command, args[0], id);
}

CatalogDatabase* Catalogue::open() {
  if (db_) return db_->isOpen() ? &*db_ : nullptr;
  if (path_.empty()) path_ = DefaultCatalogPath(mayCreate_);
  // A writer opens the file to write it, which would create it; a reader says it is missing.
  if (!mayCreate_ && mode_ == OpenMode::ReadWrite && !FileExists(path_)) {
    std::cerr << "Cannot open the database: no catalogue at " << path_ << "\n";
    return nullptr;
  }
  db_.emplace(path_);
  // A command's run is short: the search's derived data is brought up to date by the app, and
  // until then the commands' searches read the table.
  db_->setBackgroundUpkeep(false);
  if (!db_->open(mode_)) {
    if (db_->damaged()) {
      std::cerr << DamagedCatalogText(db_->path(), db_->damageMessage());
    } else {
      std::cerr << "Cannot open the database: " << db_->lastError() << "\n";
    }
    return nullptr;
  }
  if (mode_ == OpenMode::ReadWrite && db_->readOnly()) {
    // Said before the command runs, so its own failures read in that light.
    std::cerr << "quillery-cli: " << ReadOnlyCatalogText(db_->path(), db_->readOnlyReason());
  }
  return &*db_;
}

bool Catalogue::close() {
  if (!db_ || !db_->isOpen()) return true;
  db_->close();
  // Damage met on the way (the closing upkeep reads every page) may have cut a listing or an
  // export short: never a success.
  if (db_->damaged()) {
    std::cerr << DamagedCatalogText(db_->path(), db_->damageMessage());
    return false;
  }
  return true;
}

int CmdInfo(Catalogue& catalogue, const Args& args) {
  if (!args.empty()) return UnexpectedArgument("info", args[0]);
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  long long books = 0;
  const bool read = db.query("SELECT COUNT(*) FROM books;") && db.nextRow();
  if (read) books = db.columnInteger64(0);
  const std::string error = db.lastError();
  db.finishQuery();
  if (!read) {
    if (!db.damaged()) std::cerr << "quillery-cli: cannot read the catalogue: " << error << "\n";
    return kFailure;
  }
  std::cout << "Catalogue: " << db.path() << "\nBooks: " << books << "\n";
  return kSuccess;
}

}  // namespace quillery::cli

int main(int argc, char** argv) {
  using namespace quillery;
  using namespace quillery::cli;
  // With TZ unset, glibc looks at the time-zone file again on every mktime, and libarchive
  // calls mktime for each archive entry; naming the same file once keeps the same local time.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");  // numbers always with a "." decimal point
  // As in the app: an export sorts and formats beside its reading on a second CPU where the
  // process may use one; more would each hold another sort buffer for little more speed.
  CatalogueReader::SortHelpers() = std::min(UsableCpus(), 2);

  const Args all(argv + 1, argv + argc);
  std::string dbPath;
  std::size_t i = 0;
  for (; i < all.size() && LooksLikeOption(all[i]); ++i) {
    const std::string& a = all[i];
    if (IsHelp(a)) {
      PrintUsage(std::cout);
      return kSuccess;
    }
    if (a == "--version") {
      std::cout << "quillery-cli " << kProgramVersion << "\n";
      return kSuccess;
    }
    if (a == "--db" || a.rfind("--db=", 0) == 0) {
      if (a == "--db") {
        if (i + 1 >= all.size()) return UsageError("", "--db needs the path of a catalogue file");
        dbPath = all[++i];
      } else {
        dbPath = a.substr(5);
      }
      if (dbPath.empty()) return UsageError("", "--db needs the path of a catalogue file");
      continue;
    }
    return UnknownOption("", a);
  }
  if (i >= all.size()) {
    PrintUsage(std::cerr);
    return kUsageError;
  }
  const std::string& name = all[i];
  const Args args(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());

  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    // "--help" anywhere among the command's options asks for its help; after "--" it is a
    // path or a search text like any other.
    for (const std::string& a : args) {
      if (a == "--") break;
      if (IsHelp(a)) {
        PrintCommandHelp(c);
        return kSuccess;
      }
    }
    // Only an import makes a catalogue where there is none.
    Catalogue catalogue(dbPath, c.mode, name == "import");
    int status = c.run(catalogue, args);
    if (!catalogue.close()) status = kFailure;
    return status;
  }
  return UsageError("", "unknown command '" + name + "'");
}
