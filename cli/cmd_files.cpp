// SPDX-License-Identifier: GPL-3.0-or-later
// The books' files from the command line: open one, check where they all are, rescan the
// folders imported from.
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_output.h"
#include "import/book_files.h"

// Opens a book's file with the desktop's handler, checks the recorded files, and imports the
// remembered folders again. Each command settles its arguments before it opens the catalogue, so a
// usage error never touches it. Listings go to standard output, messages and progress to standard
// error, which keeps --json output parseable. CmdRescan imports nothing itself: it hands its
// folders to CmdImport. The variable declared here is the environment CmdOpen passes to the
// program it starts.
extern char** environ;

namespace quillery::cli {

namespace {

// A false result alone does not mean the book is absent: nextRow() may also have failed. The
// caller looks at `readable` first, which is taken from the error code before the query is
// finished.
bool BookExists(CatalogDatabase& db, std::int64_t id, bool& readable) {
  bool found = false;
  readable = db.query("SELECT 1 FROM books WHERE id = " + std::to_string(id) + ";");
  if (readable) {
    found = db.nextRow();
    readable = db.lastErrorCode() == 0;
  }
  db.finishQuery();
  return found;
}

// stat() follows symbolic links, so a link to a regular file passes. A path that cannot be
// examined counts as not a file, whatever the reason.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// These words are printed in both the plain and the JSON listing, so changing one changes what
// scripts read.
const char* StateName(BookFileState state) {
  switch (state) {
    case BookFileState::Unchanged:
      return "unchanged";
    case BookFileState::Changed:
      return "changed";
    case BookFileState::Missing:
      return "missing";
    case BookFileState::Relinked:
      return "relinked";
    case BookFileState::NoRecord:
      return "no record";
  }
  return "";
}

// Adds no line end, which lets the progress line stay open between calls.
void WriteErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int CmdOpen(Catalogue& catalogue, const Args& args) {
  std::int64_t id = 0;
  if (const int usage = OnlyBookId("open", args, id); usage != kSuccess) return usage;
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  bool readable = true;
  if (!BookExists(db, id, readable)) {
    if (!readable) {
      std::cerr << "quillery-cli: cannot read the catalogue: " << db.lastError() << "\n";
    } else {
      std::cerr << "quillery-cli: no book with id " << id << "\n";
    }
    return 1;
  }
  const std::optional<BookFileRecord> file = ReadBookFile(db, id);
  if (!file) {
    std::cerr << "quillery-cli: the catalogue does not know the file of book " << id
              << " (importing it again from its folder records it)\n";
    return 1;
  }
  if (!IsRegularFile(file->path)) {
    std::cerr << "quillery-cli: the book file could not be found: " << file->path << "\n";
    return 1;
  }
  // The desktop's handler, found on PATH like any other program.
  std::string program = "xdg-open";
  std::string path = file->path;
  // No shell is involved: the path travels as one argument, so spaces and quotes in it need no
  // escaping. argv wants writable characters, hence the local copies, which must outlive the call.
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so strerror() is given the
  // result.
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0) {
    std::cerr << "quillery-cli: cannot run xdg-open: " << std::strerror(spawned) << "\n";
    return 1;
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends; only EINTR is worth another try.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cerr << "quillery-cli: xdg-open did not report back\n";
      return 1;
    }
  }
  // An exit status exists only after a normal exit, so a child killed by a signal is reported as
  // -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "quillery-cli: xdg-open could not open " << file->path << " (exit status "
              << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n";
    return 1;
  }
  return 0;
}

int CmdCheck(Catalogue& catalogue, const Args& args) {
  bool json = false;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--relink") {
      std::size_t j = i + 1;
      // Takes every argument up to the next option. With "--relink a b --json", j stops at 3 and i
      // becomes 2, so the loop's own step lands on --json. A second --relink adds to the same
      // list.
      for (; j < args.size() && !LooksLikeOption(args[j]); ++j) folders.push_back(args[j]);
      if (j == i + 1) return UsageError("check", "--relink needs one folder or more");
      i = j - 1;
    } else if (LooksLikeOption(args[i])) {
      return UnknownOption("check", args[i]);
    } else {
      return UnexpectedArgument("check", args[i]);
    }
  }
  for (const std::string& folder : folders) {
    if (!IsFolder(folder)) {
      return UsageError("check", "--relink takes folders; not a folder: " + folder);
    }
  }
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;

  // Progress on a terminal only: a script reads the lines and the summary.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  bool lineOpen = false;
  const std::atomic<bool> never{false};
  // The stop flag is never set, so the check is not cancelled from here.
  const BookFileCheckResult result = CheckBookFiles(
      db, folders,
      [&](std::int64_t checked, std::int64_t total) {
        if (!terminal || total == 0) return;
        WriteErr("\rChecked " + std::to_string(checked) + " of " + std::to_string(total) +
                 " files");
        lineOpen = true;
      },
      never);
  // Ends the progress line only if one was written; otherwise a blank line would appear.
  if (lineOpen) WriteErr("\n");
  // With no entries and nothing found, the failure is put down to reading the catalogue; with
  // either present, to recording the moved files.
  if (result.failed) {
    std::cerr << "quillery-cli: "
              << (result.entries.empty() && result.found == 0
                      ? "cannot read the catalogue: "
                      : "the moved files could not be recorded: ")
              << result.error << "\n";
    return 1;
  }

  if (json) {
    nlohmann::ordered_json out = {{"found", result.found},
                                  {"changed", result.changed},
                                  {"missing", result.missing},
                                  {"relinked", result.relinked},
                                  {"withoutRecord", result.withoutRecord}};
    nlohmann::ordered_json books = nlohmann::ordered_json::array();
    for (const BookFileCheckEntry& e : result.entries) {
      nlohmann::ordered_json book = {
          {"id", e.bookId}, {"state", StateName(e.state)}, {"title", e.title}, {"path", e.path}};
      if (e.state == BookFileState::Relinked) book["oldPath"] = e.oldPath;
      books.push_back(std::move(book));
    }
    out["books"] = std::move(books);
    std::cout << DumpJson(out) << "\n";
  } else {
    for (const BookFileCheckEntry& e : result.entries) {
      std::cout << e.bookId << '\t' << StateName(e.state) << '\t' << e.title << '\t' << e.path;
      if (e.state == BookFileState::Relinked) std::cout << "\t(was " << e.oldPath << ")";
      std::cout << '\n';
    }
    std::cout << result.found << " found, " << result.changed << " changed, " << result.missing
              << " missing, " << result.relinked << " relinked, " << result.withoutRecord
              << " without a record\n";
  }
  // Only missing files make the command fail. Changed, relinked and unrecorded books still give 0,
  // so a script can test the status for lost files alone.
  return result.missing == 0 ? 0 : 1;
}

int CmdRescan(Catalogue& catalogue, const Args& args) {
  if (!args.empty()) {
    return LooksLikeOption(args[0]) ? UnknownOption("rescan", args[0])
                                    : UnexpectedArgument("rescan", args[0]);
  }
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  const std::vector<std::string> remembered = RememberedFolders(db);
  // Having nothing to rescan is a success, unlike remembered folders that are all gone, which
  // gives 1 below.
  if (remembered.empty()) {
    std::cerr << "No folder to rescan: nothing has been imported into this catalogue yet\n";
    return 0;
  }
  // An absent folder is only named here; the rescan carries on with the others.
  for (const std::string& folder : remembered) {
    if (!IsFolder(folder))
      std::cerr << "quillery-cli: passing over a folder that is not there: " << folder << "\n";
  }
  const Args folders = RescanList(db);
  if (folders.empty()) {
    std::cerr << "quillery-cli: none of the folders imported from is there\n";
    return 1;
  }
  // Every folder is a path to the import, even one whose name begins with "-".
  Args paths = {"--"};
  paths.insert(paths.end(), folders.begin(), folders.end());
  // CmdImport parses this list like a typed command line and its exit status becomes the rescan's.
  return CmdImport(catalogue, paths);
}

}  // namespace quillery::cli
