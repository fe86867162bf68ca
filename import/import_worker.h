// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The import batch: every path of the dropped list through ImportFile, on a worker thread,
// inside transactions whose size follows the time each file takes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog/catalog_database.h"
#include "import/folder_walk.h"
#include "import/import_file.h"
#include "import/import_reporter.h"

namespace quillery {

// The process's one import: the worker thread, and how far its batch has come.
struct ImportState {
  ImportState() = default;
  ImportState(const ImportState&) = delete;
  ImportState& operator=(const ImportState&) = delete;
  // Asks a running worker to stop and waits for it.
  ~ImportState();

  std::thread worker;
  std::atomic<bool> alive{false};
  // Set for shutdown: the worker stops between two files, commits and finishes.
  std::atomic<bool> stopRequested{false};
  // Files processed in the current batch; changed under the import lock only.
  std::atomic<std::int64_t> done{0};
  // The batch total, written before the worker starts; the worker rewrites it under the import
  // lock once the folders of the list have been walked.
  std::int64_t total = 0;
  // What the batch left in the catalogue, final once the worker has ended: new rows committed,
  // books the catalogue already held, and named files that are not in it (not found, not a
  // book, refused, lost with a failed commit, or not reached after the batch stopped).
  std::atomic<std::int64_t> stored{0};
  std::atomic<std::int64_t> alreadyHeld{0};
  std::atomic<std::int64_t> notStored{0};
  // Of alreadyHeld: books whose file the batch recorded (they had no record, or one whose file
  // was gone).
  std::atomic<std::int64_t> located{0};
  // Of notStored, the ones never read: unreadable, not a book file, a folder that could not be
  // walked, or not reached. The others were read and then refused or lost by the catalogue.
  std::atomic<std::int64_t> notRead{0};
  // Of those, the ones not reached because the batch was asked to stop (kNotReachedReason).
  std::atomic<std::int64_t> notReached{0};
  static constexpr const char* kNotReachedReason = "not read: the import was stopped";
  // The files not stored, in batch order, each with its reason: the first kNamedNotStored of
  // them (notStored counts them all). Filled by the worker; read once the batch has ended.
  static constexpr std::size_t kNamedNotStored = 1000;
  void NameNotStored(const std::string& path, const std::string& reason);
  std::vector<PassedOver> NotStoredFiles() const;
  void ClearNotStoredFiles();
  // The catalogue refused the batch's writes (a failed commit, a full disk, a damaged or
  // read-only file): the batch stopped and the user was told once.
  std::atomic<bool> failed{false};

 private:
  mutable std::mutex namedMutex_;
  std::vector<PassedOver> named_;
};

// A batch held as separate paths, so that a name holding a line feed stays one path, and what
// was passed over before the batch began (named as not stored, first).
struct ImportList {
  std::vector<std::string> paths;
  std::vector<PassedOver> passedOver;
};

// The batch's lines, as they are (an empty text is one empty line).
std::vector<std::string> BatchLines(std::string_view batch);

// What the worker takes from its surroundings. Tests replace the clock, the pause and the
// per-file step so that a batch of "slow" files runs without waiting.
struct ImportWorkerHooks {
  std::function<std::int64_t()> nowMs;  // a monotonic millisecond clock
  std::function<void(int milliseconds)> sleepMs;
  std::function<ImportOutcome(CatalogDatabase&, const std::string& path, ImportReporter&)>
      importFile;
  // Threads that read files and make thumbnails ahead of the worker; 0 for one per CPU the
  // process may use (UsableCpus). Not used when importFile is replaced (the replacement then
  // does the whole file in order).
  int readThreads = 0;
  // Replaces the whole-file damage check (run on a thread of its own while the batch begins);
  // returns SQLite's words for the damage, or "" when the file checks out.
  std::function<std::string()> checkCatalogue;
  // The list as the user gave it, for a caller that expanded its folders before starting the
  // worker: the folders remembered for rescans come from it. By default the batch's own list.
  std::optional<std::vector<std::string>> givenList;
};

// Shown once after a batch in which PDFs were stored without covers because the page helper
// program is missing.
inline constexpr const char* kPdfHelperMissingText =
    "PDF covers could not be drawn: the helper program quillery-pdf-page was not found beside "
    "the program or in its libexec/quillery folder. The PDF books were stored without "
    "covers.\n";

// The batch total: every line counts, an empty one too.
std::int64_t BatchTotal(std::string_view batch);

// Runs the whole batch on the calling thread. `batch` holds one path per line; a line naming
// a folder stands for the book files under it (ExpandFolderList, whose results stay a list).
// The folder of each given path is remembered (RememberImportFolders) in the batch's first
// transaction. Each file left out is counted, named to the reporter with its reason and kept in
// the state's list; a file there that we may not read counts as processed. A small pool reads
// the files and makes their thumbnails a few files ahead (at most two per pool thread in
// flight); everything the catalogue sees (duplicate test, insert, thumbnail, commits, progress,
// messages, stopping between files) stays on the calling thread, in batch order. The import
// lock is held only around each progress update, never while an error message is shown.
// Every commit is checked: when the catalogue refuses one (or a write that ends the
// transaction), the batch stops with one "Error!" message and what was committed before stays.
void ImportWorker(CatalogDatabase& db, const std::string& batch, ImportState& state,
                  std::recursive_mutex& importLock, ImportReporter& reporter,
                  const ImportWorkerHooks& hooks = {});
// The same for a list of paths; the total is the number of paths (after the folders' walk).
void ImportWorker(CatalogDatabase& db, const ImportList& list, ImportState& state,
                  std::recursive_mutex& importLock, ImportReporter& reporter,
                  const ImportWorkerHooks& hooks = {});

// Whether the thread of an earlier batch is still running.
bool ImportWorkerAlive(const ImportState& state);

// Sets done to 0 and total from the batch and starts ImportWorker on its own thread with its
// own copy of the batch. False, and nothing started, while an earlier worker is still alive.
// The caller holds the import lock around its test-and-start; the reporter and the connection
// must outlive the worker.
bool StartImportWorker(ImportState& state, CatalogDatabase& db, std::string batch,
                       std::recursive_mutex& importLock, ImportReporter& reporter,
                       ImportWorkerHooks hooks = {});
bool StartImportWorker(ImportState& state, CatalogDatabase& db, ImportList list,
                       std::recursive_mutex& importLock, ImportReporter& reporter,
                       ImportWorkerHooks hooks = {});

// Waits until the worker has ended (the command line runs one batch and waits for it).
void WaitImportWorker(ImportState& state);

// Asks the worker to stop after the file it is importing, and waits for it (shutdown). An
// error message the worker is waiting on must still be answered for the wait to end.
void StopImportWorker(ImportState& state);

}  // namespace quillery
