// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli import: the desktop's import batch, with progress and errors on stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "import/folder_walk.h"
#include "import/import_file.h"
#include "import/import_worker.h"

namespace quillery::cli {

namespace {

// Runs on the worker thread; the main thread only waits for the batch to end.
class StderrReporter : public ImportReporter {
 public:
  explicit StderrReporter(bool terminal) : terminal_(terminal) {}

  void Progress(std::int64_t done, std::int64_t total) override {
    const std::string line =
        "Imported " + std::to_string(done) + " of " + std::to_string(total) + " Books";
    // On a terminal the count is rewritten in place; the line only ever grows, so nothing of
    // the previous one is left behind.
    if (terminal_) {
      Write("\r" + line);
      lineOpen_ = true;
    } else {
      Write(line + "\n");
    }
  }

  void Finished() override { EndLine(); }

  void ShowError(const std::string& title, const std::string& text) override {
    EndLine();
    Write(title + " " + text);
  }

  void NotStored(const std::string& path, const std::string& reason) override {
    EndLine();
    Write(OneLinePath(path) + ": " + reason + "\n");
  }

 private:
  void EndLine() {
    if (lineOpen_) Write("\n");
    lineOpen_ = false;
  }
  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  bool terminal_;
  bool lineOpen_ = false;
};

}  // namespace

int CmdImport(Catalogue& catalogue, const Args& args) {
  bool options = true;
  std::size_t stdinAt = args.size();  // where "-" stands for the lines of standard input
  Args given;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "-") {
      if (stdinAt < args.size()) {
        return UsageError("import", "'-' reads standard input once; give it once");
      }
      stdinAt = given.size();
      given.push_back(arg);
    } else if (options && LooksLikeOption(arg)) {
      return UnknownOption("import", arg);
    } else {
      given.push_back(arg);  // after "--", a "-" is a file's name
    }
  }
  if (given.empty()) return UsageError("import", "what to import? give files or folders, or -");
  // The batch is held as a list: an argument holding a line feed is one path.
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (i == stdinAt) {
      std::string line;
      while (std::getline(std::cin, line)) paths.push_back(line);
    } else {
      paths.push_back(given[i]);
    }
  }
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;

  // Folders are walked before the count, so that it says how many books the batch holds.
  // The folders remembered for rescans are those the user named, not the files under them.
  ImportWorkerHooks hooks;
  hooks.givenList = paths;
  ExpandedList walked = ExpandFolderList(paths);
  // A lone empty name is no batch at all.
  if (walked.paths.size() == 1 && walked.paths[0].empty()) walked.paths.clear();
  const std::int64_t count = static_cast<std::int64_t>(walked.paths.size());
  const std::int64_t named = count + static_cast<std::int64_t>(walked.passedOver.size());

  std::cerr << "Processing " << count << " file(s)...\n";
  StderrReporter reporter(::isatty(STDERR_FILENO) == 1);
  if (count == 0) {
    // Nothing to import, but the folders that could not be read are named all the same.
    for (const PassedOver& p : walked.passedOver) reporter.NotStored(p.path, p.reason);
    if (walked.passedOver.empty()) return 0;
    std::cerr << "Stored 0 of " << named << " Books; 0 already in the catalogue; "
              << walked.passedOver.size() << " not read\n";
    return 1;
  }

  std::recursive_mutex importLock;
  ImportState state;
  // The benchmark compares the read-ahead pool with smaller pools and with no pool at all
  // ("0": each file read, thumbnailed and stored in turn on the worker) in the same run.
  if (const char* threads = std::getenv("QUILLERY_READ_THREADS")) {
    hooks.readThreads = std::atoi(threads);
    if (hooks.readThreads <= 0) hooks.importFile = ImportFile;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(importLock);
    if (!StartImportWorker(state, db, ImportList{std::move(walked.paths), walked.passedOver},
                           importLock, reporter, hooks)) {
      std::cerr << "quillery-cli: cannot start the import\n";
      return 1;
    }
  }
  WaitImportWorker(state);
  // The progress counts files processed; this says what is actually in the catalogue now:
  // each file stored, already there, never read, or read and then refused by the catalogue.
  const std::int64_t notStored = state.notStored.load(), notRead = state.notRead.load();
  std::cerr << "Stored " << state.stored.load() << " of " << named << " Books; "
            << state.alreadyHeld.load() << " already in the catalogue; " << notRead << " not read";
  if (notStored > notRead) std::cerr << "; " << notStored - notRead << " not stored";
  std::cerr << "\n";
  return notStored == 0 && !state.failed.load() ? 0 : 1;
}

}  // namespace quillery::cli
