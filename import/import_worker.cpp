#include "import/import_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <numeric>
#include <system_error>

#include "import/import_file.h"

namespace quillery {

namespace {

constexpr int kFirstBatchSize = 20;
constexpr int kSmallestBatch = 5;
constexpr int kLargestBatch = 50;
constexpr std::size_t kDurationWindow = 10;
constexpr std::int64_t kSlowFileMs = 901;
constexpr std::int64_t kQuickFileMs = 299;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Only regular files with content are worth a reader. A FIFO or device behind a book's name
// would block the reader (and with it the whole batch) forever, so those are skipped too.
bool IsImportable(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

ImportState::~ImportState() { StopImportWorker(*this); }

std::int64_t BatchTotal(std::string_view batch) {
  return static_cast<std::int64_t>(std::count(batch.begin(), batch.end(), '\n')) + 1;
}

void ImportWorker(CatalogDatabase& db, const std::string& batch, ImportState& state,
                  std::recursive_mutex& importLock, ImportReporter& reporter,
                  const ImportWorkerHooks& hooks) {
  const auto now = hooks.nowMs ? hooks.nowMs : SteadyMs;
  const auto sleep = hooks.sleepMs ? hooks.sleepMs : SleepMs;
  const auto importFile = hooks.importFile ? hooks.importFile : ImportFile;

  db.execute(kImportBatchSettings);

  int batchSize = kFirstBatchSize;
  int sinceCommit = 0;
  std::deque<std::int64_t> durations;

  const std::int64_t total = BatchTotal(batch);
  std::size_t lineStart = 0;
  for (std::int64_t i = 1; i <= total; ++i) {
    if (state.stopRequested.load()) break;
    std::size_t lineEnd = batch.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = batch.size();
    const std::string_view line = std::string_view(batch).substr(lineStart, lineEnd - lineStart);
    const std::string path(TrimSpaces(line));
    lineStart = lineEnd + 1;

    if (!IsImportable(path)) continue;

    const std::int64_t started = now();
    try {
      importFile(db, path, reporter);
    } catch (...) {
      // One file's failure must not end the thread (and with it the process).
    }
    durations.push_back(now() - started);
    if (durations.size() > kDurationWindow) durations.pop_front();
    const std::int64_t average =
        std::accumulate(durations.begin(), durations.end(), std::int64_t{0}) /
        static_cast<std::int64_t>(durations.size());

    if (average >= kSlowFileMs) {
      batchSize = std::max(kSmallestBatch, batchSize - 2);
    } else if (average <= kQuickFileMs) {
      batchSize = std::min(kLargestBatch, batchSize + 2);
    }

    if (++sinceCommit >= batchSize) {
      db.execute("COMMIT;");
      db.execute("BEGIN TRANSACTION;");
      sinceCommit = 0;
    }

    // Leaves the main thread room to handle the queued progress notifications.
    if (i % 10 == 0) sleep(1);

    {
      std::lock_guard<std::recursive_mutex> lock(importLock);
      const std::int64_t done = state.done.load() + 1;
      state.done.store(done);
      reporter.Progress(done, total);
    }
  }

  for (const char* statement : kImportBatchClosing) db.execute(statement);
  reporter.Finished();
}

bool ImportWorkerAlive(const ImportState& state) { return state.alive.load(); }

bool StartImportWorker(ImportState& state, CatalogDatabase& db, std::string batch,
                       std::recursive_mutex& importLock, ImportReporter& reporter,
                       ImportWorkerHooks hooks) {
  if (state.alive.load()) return false;
  // The thread of the batch before has ended (it is no longer alive); collect it.
  if (state.worker.joinable()) state.worker.join();
  state.done.store(0);
  state.total = BatchTotal(batch);
  state.stopRequested.store(false);
  state.alive.store(true);
  try {
    state.worker = std::thread([&state, &db, &importLock, &reporter, batch = std::move(batch),
                                hooks = std::move(hooks)]() mutable {
      ImportWorker(db, batch, state, importLock, reporter, hooks);
      std::string().swap(batch);
      state.alive.store(false);
    });
  } catch (const std::system_error&) {
    state.alive.store(false);
    return false;
  }
  return true;
}

void WaitImportWorker(ImportState& state) {
  if (state.worker.joinable() && state.worker.get_id() != std::this_thread::get_id()) {
    state.worker.join();
  }
}

void StopImportWorker(ImportState& state) {
  state.stopRequested.store(true);
  WaitImportWorker(state);
}

}  // namespace quillery
