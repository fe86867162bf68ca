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

int CmdImport(CatalogDatabase& db, const Args& args) {
  if (args.empty()) return PrintUsage();
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    if (arg == "-") {
      std::string line;
      while (std::getline(std::cin, line)) paths.push_back(line);
    } else if (arg.find('\n') != std::string::npos) {
      // The batch is one path per line: such a name would turn into two other paths.
      std::cerr << "quillery-cli: skipping a path with a line feed in it\n";
    } else {
      paths.push_back(arg);
    }
  }

  std::string batch;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) batch += '\n';
    batch += paths[i];
  }
  // Folders are walked before the count, so that it says how many books the batch holds.
  ImportWorkerHooks hooks;
  hooks.givenList = batch;
  batch = ExpandFolders(batch);
  const std::int64_t count = batch.empty() ? 0 : BatchTotal(batch);

  std::cerr << "Processing " << count << " file(s)...\n";
  if (count == 0) return 0;

  StderrReporter reporter(::isatty(STDERR_FILENO) == 1);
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
    if (!StartImportWorker(state, db, std::move(batch), importLock, reporter, hooks)) {
      std::cerr << "quillery-cli: cannot start the import\n";
      return 1;
    }
  }
  WaitImportWorker(state);
  // The progress counts files processed; this says what is actually in the catalogue now.
  const std::int64_t notStored = state.notStored.load();
  if (notStored == 0 && !state.failed.load()) return 0;
  std::cerr << "Stored " << state.stored.load() << " of " << count << " Books";
  if (state.alreadyHeld.load() > 0) {
    std::cerr << " (" << state.alreadyHeld.load() << " already in the catalogue)";
  }
  std::cerr << "; " << notStored << " not stored\n";
  return 1;
}

}  // namespace quillery::cli
