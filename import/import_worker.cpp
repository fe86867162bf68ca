// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/import_worker.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "import/book_files.h"
#include "import/folder_walk.h"
#include "import/import_file.h"
#include "import/pdf_page_process.h"
#include "import/reader_cancel.h"
#include "import/usable_cpus.h"
#include "text/ascii.h"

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

// Only regular files with content that we may read are worth a reader (see UnreadableReason).
bool IsImportable(const std::string& path) { return UnreadableReason(path).empty(); }

// A file of the batch that is not in the catalogue: counted, listed and reported at once.
void NameNotStored(ImportState& state, ImportReporter& reporter, const std::string& path,
                   const std::string& reason, bool read) {
  ++state.notStored;
  if (!read) ++state.notRead;
  state.NameNotStored(path, reason);
  reporter.NotStored(path, reason);
}

// Reads the batch's files and makes their thumbnails on a few threads, ahead of the worker,
// which takes the results strictly in batch order. At most `window` positions past the
// worker's are claimed, so memory stays that of a few books whatever the batch size.
class ReadAhead {
 public:
  ReadAhead(CatalogDatabase& db, std::vector<std::string> paths, int threads,
            const std::atomic<bool>& stop)
      : db_(db),
        paths_(std::move(paths)),
        window_(2 * static_cast<std::size_t>(threads)),
        stop_(stop) {
    for (int t = 0; t < threads; ++t) {
      try {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++running_;
        }
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        break;  // fewer threads; with none, Take prepares each file itself
      }
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // The prepared file at position i (0-based), which the worker found importable. Waits for
  // a thread that has it in hand; prepares it here when none claimed it, or when the file was
  // not there yet when its thread looked.
  PreparedBook Take(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      const auto it = slots_.find(i);
      if (it != slots_.end()) return it->second.done;
      // Unclaimed: no thread will take it once they stop (or if none could be started).
      return i >= next_ && (stop_.load() || running_ == 0);
    });
    const auto it = slots_.find(i);
    if (it == slots_.end()) {
      next_ = std::max(next_, i + 1);
      lock.unlock();
      return PrepareBookFor(db_, paths_[i]);
    }
    Slot slot = std::move(it->second);
    slots_.erase(it);
    lock.unlock();
    if (!slot.importable) return PrepareBookFor(db_, paths_[i]);
    return std::move(slot.book);
  }

  // The worker is done with every position up to i: later ones may be claimed.
  void Pass(std::size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      passed_ = std::max(passed_, i + 1);
      for (auto it = slots_.begin(); it != slots_.end() && it->first <= i;) {
        it = it->second.done ? slots_.erase(it) : std::next(it);
      }
    }
    changed_.notify_all();
  }

 private:
  struct Slot {
    bool done = false;
    bool importable = false;
    PreparedBook book;
  };

  void Run() {
    // A reader drawing a PDF page here gives up when the batch is asked to stop, as on the
    // worker's own thread.
    const ReaderCancelScope cancel(&stop_);
    // One page helper serves this thread's PDFs until the batch ends.
    const PdfPageHelperScope pdfHelper;
    for (;;) {
      std::size_t j = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return closing_ || stop_.load() || (next_ < paths_.size() && next_ < passed_ + window_);
        });
        if (closing_ || stop_.load()) {
          --running_;
          changed_.notify_all();  // a worker waiting for an unclaimed file prepares it itself
          return;
        }
        j = next_++;
        slots_[j];
      }
      Slot slot;
      slot.importable = IsImportable(paths_[j]);
      if (slot.importable) {
        try {
          slot.book = PrepareBookFor(db_, paths_[j]);
        } catch (...) {
          slot.importable = false;  // the worker tries again itself, and catches there
        }
      }
      slot.done = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (j < passed_) {
          slots_.erase(j);  // the worker went past it (stopped, or found the file gone)
        } else {
          slots_[j] = std::move(slot);
        }
      }
      changed_.notify_all();
    }
  }

  CatalogDatabase& db_;  // only read, to skip files recorded unchanged
  const std::vector<std::string> paths_;
  const std::size_t window_;
  const std::atomic<bool>& stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Slot> slots_;  // claimed positions; done once the thread finished
  std::size_t next_ = 0;               // the next position a thread claims
  std::size_t passed_ = 0;             // positions below it are behind the worker
  bool closing_ = false;
  int running_ = 0;  // threads still claiming files
  std::vector<std::thread> threads_;
};

int PoolSize(int wanted) {
  if (wanted > 0) return wanted;
  return UsableCpus();
}

// Passes everything on and notes whether an error message was shown, so that a batch the
// catalogue stops tells the user once, not once more after the file's own message. A write
// that met a damaged page says what the user must do about the file, not only that the insert
// failed: the batch's writes may run ahead of its damage check.
class NotingReporter : public ImportReporter {
 public:
  NotingReporter(ImportReporter& inner, CatalogDatabase& db) : inner_(inner), db_(db) {}
  void Progress(std::int64_t done, std::int64_t total) override { inner_.Progress(done, total); }
  void Finished() override { inner_.Finished(); }
  void ShowError(const std::string& title, const std::string& text) override {
    shown_ = true;
    if (db_.damaged()) {
      inner_.ShowError(title, DamagedCatalogText(db_.path(), db_.damageMessage()));
    } else {
      inner_.ShowError(title, text);
    }
  }
  void Mark() { shown_ = false; }
  bool Shown() const { return shown_; }

 private:
  ImportReporter& inner_;
  CatalogDatabase& db_;
  bool shown_ = false;
};

// A batch writes nothing into a catalogue known to be damaged. Before its first write, a check
// whose cost does not grow with the catalogue: the file's header and schema, the free-page count
// and the path to the table's last page (where new rows go) are read with SQLite's stricter
// page checks on; any damage met there refuses the batch. The whole-file check (every page: a
// second and more on a large catalogue, far longer from a cold disk) then runs on a read-only
// connection of its own beside the batch, which does not wait for it: books appear from the
// first one on. If it finds damage while the batch runs, the batch stops at once, rolls back
// what its open transaction holds and says so; a batch that ends first ends the check with it.
// The batch's own connection checks each page it reads the same strict way, so a damaged page
// on its path stops it before it writes there. WAL keeps the check's snapshot apart from the
// batch's uncommitted pages.
class DamageCheck {
 public:
  DamageCheck(CatalogDatabase& db, const std::function<std::string()>& replacement) {
    if (db.damaged()) {
      Refuse(db.damageMessage());
      return;
    }
    sqlite3* check = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(db.path().c_str(), &check, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(check);
      check = nullptr;
    } else {
      sqlite3_busy_timeout(check, 5000);
      sqlite3_exec(check, "PRAGMA cell_size_check=ON;", nullptr, nullptr, nullptr);
    }
    check_ = check;
    if (std::string found = check_ ? QuickCheck(check_) : QuickCheck(db); !found.empty()) {
      Refuse(found);
      return;
    }
    if (replacement) {
      thread_ = std::thread([this, replacement] { Finish(replacement()); });
    } else if (check_) {
      thread_ = std::thread([this] { Finish(WholeFile(check_)); });
    }
    // A file that cannot be opened twice keeps only the quick check: the whole one would hold
    // the batch's own connection for its whole length.
  }
  ~DamageCheck() {
    if (thread_.joinable()) {
      if (check_) sqlite3_interrupt(check_);
      thread_.join();
    }
    if (check_) sqlite3_close(check_);
  }
  DamageCheck(const DamageCheck&) = delete;
  DamageCheck& operator=(const DamageCheck&) = delete;

  // Damage known before the batch wrote anything; empty when it may begin.
  const std::string& Refusal() const { return refusal_; }
  // Damage the whole-file check has found so far; empty while it runs or when it found none.
  std::string Found() {
    std::lock_guard<std::mutex> lock(mutex_);
    return found_;
  }

 private:
  // Every statement's first row; SQLite's words for the first failure, or "".
  template <typename Run>
  static std::string FirstFailure(Run run) {
    for (const char* sql : {"PRAGMA schema_version;", "SELECT count(*) FROM sqlite_schema;",
                            "PRAGMA freelist_count;", "SELECT max(rowid) FROM books;"}) {
      if (std::string failure = run(sql); !failure.empty()) return failure;
    }
    return {};
  }
  // Only damage refuses the batch: a file that cannot be read or written for another reason
  // (a read-only disk, a lock) lets the batch meet that reason itself, and say it.
  static std::string QuickCheck(CatalogDatabase& db) {
    return FirstFailure([&db](const char* sql) {
      std::string failure;
      if ((!db.query(sql) || (!db.nextRow() && !db.lastError().empty())) &&
          IsDamageCode(db.lastErrorCode())) {
        failure = db.lastError();
      }
      db.finishQuery();
      return failure;
    });
  }
  static std::string QuickCheck(sqlite3* db) {
    return FirstFailure([db](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::string failure;
      int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(statement);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE && IsDamageCode(rc & 0xff)) {
        const char* message = sqlite3_errmsg(db);
        failure = message && *message ? message : "the file cannot be checked";
      }
      sqlite3_finalize(statement);
      return failure;
    });
  }
  static std::string WholeFile(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    std::string found;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        found = text ? reinterpret_cast<const char*>(text) : "";
        if (found == "ok") found.clear();
      } else if (IsDamageCode(rc & 0xff)) {
        // Ended by the batch, kept out by a lock, a file it cannot open: no verdict.
        const char* message = sqlite3_errmsg(db);
        found = message && *message ? message : "the file cannot be checked";
      }
    }
    sqlite3_finalize(statement);
    return found;
  }
  void Refuse(std::string found) { refusal_ = std::move(found); }
  void Finish(std::string found) {
    std::lock_guard<std::mutex> lock(mutex_);
    found_ = std::move(found);
  }

  sqlite3* check_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::string refusal_;
  std::string found_;  // under mutex_
};

// Failures after which the catalogue takes no more writes from this batch.
bool CatalogueRefusesWrites(int code) {
  switch (code) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// The batch's transactions and what they hold. Rows count as stored only once their COMMIT
// has succeeded; a refused commit or a transaction SQLite ended by itself loses them, and the
// batch then stops with one message.
class BatchTransaction {
 public:
  BatchTransaction(CatalogDatabase& db, ImportState& state, NotingReporter& reporter,
                   ImportReporter& outer, DamageCheck& check)
      : db_(db), state_(state), reporter_(reporter), outer_(outer), check_(check) {}

  // Waits for another program's batch to commit (each try waits the busy time-out); gives up
  // on any other failure, or when asked to stop.
  bool Begin() {
    while (!db_.execute(kImportBatchBegin)) {
      if (db_.lastErrorCode() == SQLITE_BUSY && !state_.stopRequested.load()) continue;
      Stop("Database transaction failed: " + db_.lastError() + "\n");
      return false;
    }
    open_ = true;
    return true;
  }

  // `failure` says why a Failed file was not stored.
  void Count(ImportOutcome outcome, const std::string& path, const std::string& failure) {
    switch (outcome) {
      case ImportOutcome::Inserted:
        pending_.push_back(path);
        break;
      case ImportOutcome::Duplicate:
        ++state_.alreadyHeld;
        break;
      case ImportOutcome::Located:
        ++state_.alreadyHeld;
        ++state_.located;
        break;
      case ImportOutcome::NotABook:
        NameNotStored(state_, outer_, path, "not a book file", false);
        break;
      case ImportOutcome::Failed:
        NameNotStored(state_, outer_, path, failure, true);
        break;
    }
  }

  // After a file: whether its statements met a catalogue that takes no more writes, or lost
  // the transaction.
  bool Refused() {
    return !failed_ &&
           ((open_ && !db_.inTransaction()) || CatalogueRefusesWrites(db_.lastErrorCode()));
  }

  // Whether the whole-file check has found damage; the next Commit then stops the batch.
  bool DamageFound() { return !check_.Found().empty(); }
  // Whether the open transaction holds a book not yet committed.
  bool Holds() const { return !pending_.empty(); }

  bool Commit() {
    if (!open_) return false;
    open_ = false;
    if (const std::string damage = check_.Found(); !damage.empty()) {
      if (db_.inTransaction()) db_.execute("ROLLBACK;");
      Lose();
      Stop(DamagedCatalogText(db_.path(), damage));
      return false;
    }
    if (!db_.inTransaction()) {
      Lose();
      Stop("Database commit failed: the transaction was rolled back\n");
      return false;
    }
    if (db_.execute("COMMIT;")) {
      state_.stored += static_cast<std::int64_t>(pending_.size());
      pending_.clear();
      return true;
    }
    const std::string error = db_.lastError();
    if (db_.inTransaction()) db_.execute("ROLLBACK;");
    Lose();
    Stop("Database commit failed: " + error + "\n");
    return false;
  }

  // Stops the batch before it writes anything.
  void Refuse(const std::string& text) { Stop(text); }

  // Stops the batch after a refused write; the message only if the file showed none.
  void Fail(const std::string& text) { Stop(text); }
  bool Failed() const { return failed_; }

 private:
  void Lose() {
    for (const std::string& path : pending_) {
      NameNotStored(state_, outer_, path,
                    "lost: the catalogue did not keep the batch's last writes", true);
    }
    pending_.clear();
  }
  void Stop(const std::string& text) {
    if (!failed_ && !reporter_.Shown()) reporter_.ShowError("Error!", text);
    failed_ = true;
    state_.failed = true;
  }

  CatalogDatabase& db_;
  ImportState& state_;
  NotingReporter& reporter_;
  ImportReporter& outer_;
  DamageCheck& check_;
  std::vector<std::string> pending_;  // inserted since the last commit
  bool open_ = false;
  bool failed_ = false;
};

}  // namespace

ImportState::~ImportState() { StopImportWorker(*this); }

void ImportState::NameNotStored(const std::string& path, const std::string& reason) {
  std::lock_guard<std::mutex> lock(namedMutex_);
  if (named_.size() < kNamedNotStored) named_.push_back({path, reason});
}

std::vector<PassedOver> ImportState::NotStoredFiles() const {
  std::lock_guard<std::mutex> lock(namedMutex_);
  return named_;
}

void ImportState::ClearNotStoredFiles() {
  std::lock_guard<std::mutex> lock(namedMutex_);
  std::vector<PassedOver>().swap(named_);
}

std::int64_t BatchTotal(std::string_view batch) {
  return static_cast<std::int64_t>(std::count(batch.begin(), batch.end(), '\n')) + 1;
}

std::vector<std::string> BatchLines(std::string_view batch) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(BatchTotal(batch)));
  for (std::size_t lineStart = 0;;) {
    std::size_t lineEnd = batch.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = batch.size();
    lines.emplace_back(batch.substr(lineStart, lineEnd - lineStart));
    if (lineEnd == batch.size()) break;
    lineStart = lineEnd + 1;
  }
  return lines;
}

void ImportWorker(CatalogDatabase& db, const std::string& batch, ImportState& state,
                  std::recursive_mutex& importLock, ImportReporter& reporter,
                  const ImportWorkerHooks& hooks) {
  ImportWorker(db, ImportList{BatchLines(batch), {}}, state, importLock, reporter, hooks);
}

void ImportWorker(CatalogDatabase& db, const ImportList& list, ImportState& state,
                  std::recursive_mutex& importLock, ImportReporter& reporter,
                  const ImportWorkerHooks& hooks) {
  // A dropped folder stands for the books under it. The walk runs here, never on the main
  // thread, and once it is done the new total is reported with nothing processed yet. Its
  // results stay a list: a name holding a line feed is one path like any other.
  ExpandedList expanded = ExpandFolderList(list.paths, &state.stopRequested);
  if (expanded.expanded) {
    std::lock_guard<std::recursive_mutex> lock(importLock);
    state.total = static_cast<std::int64_t>(expanded.paths.size());
    reporter.Progress(0, state.total);
  }
  for (const PassedOver& p : list.passedOver) {
    NameNotStored(state, reporter, p.path, p.reason, false);
  }
  for (const PassedOver& p : expanded.passedOver) {
    NameNotStored(state, reporter, p.path, p.reason, false);
  }

  const auto now = hooks.nowMs ? hooks.nowMs : SteadyMs;
  const auto sleep = hooks.sleepMs ? hooks.sleepMs : SleepMs;
  const auto importFile = hooks.importFile ? hooks.importFile : ImportFile;

  // A reader drawing a PDF page gives up when the batch is asked to stop.
  const ReaderCancelScope cancel(&state.stopRequested);
  const PdfPageHelperScope pdfHelper;
  const std::int64_t pagesWithoutHelperBefore = PdfPagesWithoutHelper();

  // Settings only: a failure leaves the connection's own, which serve as well.
  db.execute(kImportBatchSettings);

  NotingReporter noting(reporter, db);
  DamageCheck check(db, hooks.checkCatalogue);
  BatchTransaction transaction(db, state, noting, reporter, check);
  if (check.Refusal().empty()) {
    // Every page the batch reads is checked strictly before it is written.
    db.execute("PRAGMA cell_size_check=ON;");
    // Where the user imports from is remembered with the batch's first books; failing that,
    // the books still go in.
    if (transaction.Begin()) RememberImportFolders(db, hooks.givenList.value_or(list.paths));
  } else {
    transaction.Refuse(DamagedCatalogText(db.path(), check.Refusal()));
  }
  bool firstCommitted = false;

  int batchSize = kFirstBatchSize;
  int sinceCommit = 0;
  std::deque<std::int64_t> durations;

  std::vector<std::string> paths = std::move(expanded.paths);
  for (std::string& path : paths) path = std::string(TrimSpaces(path));
  const std::int64_t total = static_cast<std::int64_t>(paths.size());
  std::optional<ReadAhead> ahead;
  if (!hooks.importFile) {
    ahead.emplace(db, paths, PoolSize(hooks.readThreads), state.stopRequested);
  }

  for (std::int64_t i = 1; i <= total; ++i) {
    const std::size_t position = static_cast<std::size_t>(i - 1);
    const std::string& path = paths[position];

    // Files the batch never reached are not in the catalogue either.
    if (path.empty()) {
      if (ahead) ahead->Pass(position);
      continue;
    }
    FileCheck file;
    if (state.stopRequested.load()) {
      file.reason = ImportState::kNotReachedReason;
      ++state.notReached;
    } else if (transaction.Failed()) {
      file.reason = "not read: the import stopped when the catalogue refused its writes";
    } else {
      file = CheckBookFile(path);
    }
    if (!file.reason.empty() && !file.processed) {
      if (ahead) ahead->Pass(position);
      NameNotStored(state, reporter, path, file.reason, false);
      continue;
    }

    if (!file.reason.empty()) {
      // A file there that we may not read: not stored, but processed like a skipped file.
      if (ahead) ahead->Pass(position);
      NameNotStored(state, reporter, path, file.reason, false);
    } else {
      noting.Mark();
      const std::int64_t started = now();
      ImportOutcome outcome = ImportOutcome::Failed;
      std::string failure;
      try {
        if (ahead) {
          PreparedBook prepared = ahead->Take(position);
          ahead->Pass(position);
          outcome = StorePreparedBook(db, path, prepared, noting);
        } else {
          outcome = importFile(db, path, noting);
        }
      } catch (...) {
        // One file's failure must not end the thread (and with it the process).
        failure = "not stored: the import failed on this file";
      }
      if (outcome == ImportOutcome::Failed && failure.empty()) {
        const std::string error = db.lastError();
        failure = "refused by the catalogue" + (error.empty() ? std::string() : ": " + error);
      }
      transaction.Count(outcome, path, failure);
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

      if (transaction.Refused()) {
        // A full disk, a damaged or read-only file: no later file would fare better. Keep what
        // the open transaction still holds, if the catalogue takes it.
        const std::string error = db.lastError();
        transaction.Commit();
        transaction.Fail("Database insert failed: " +
                         (error.empty() ? std::string("the transaction was rolled back") : error) +
                         "\n");
      } else if (transaction.DamageFound()) {
        // The whole-file check found damage: what the transaction holds goes back, and the
        // batch stops with the damage's message.
        noting.Mark();
        transaction.Commit();
      } else if (++sinceCommit >= batchSize) {
        noting.Mark();
        if (transaction.Commit()) transaction.Begin();
        firstCommitted = true;
        sinceCommit = 0;
      } else if (!firstCommitted && transaction.Holds()) {
        // The first book is committed on its own, so it appears at once; the batch's sizes
        // count on as before.
        noting.Mark();
        if (transaction.Commit()) transaction.Begin();
        firstCommitted = true;
      }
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

  ahead.reset();
  // The reading threads' malloc arenas keep what their largest books freed; a program that
  // stays open after the batch gives it back here rather than holding it for its whole run.
  ::malloc_trim(0);
  noting.Mark();
  transaction.Commit();
  db.execute("PRAGMA cell_size_check=OFF;");
  // Maintenance only: nothing is lost when one of these fails.
  for (const char* statement : kImportBatchClosing) db.execute(statement);
  // Said once, after the batch, rather than holding the batch up at its first PDF.
  if (PdfPagesWithoutHelper() != pagesWithoutHelperBefore)
    reporter.ShowError("Error!", kPdfHelperMissingText);
  reporter.Finished();
}

bool ImportWorkerAlive(const ImportState& state) { return state.alive.load(); }

namespace {

// False while an earlier worker is alive; else the state is that of a batch about to start.
bool ResetForBatch(ImportState& state, std::int64_t total) {
  if (state.alive.load()) return false;
  // The thread of the batch before has ended (it is no longer alive); collect it.
  if (state.worker.joinable()) state.worker.join();
  state.done.store(0);
  state.stored.store(0);
  state.alreadyHeld.store(0);
  state.notStored.store(0);
  state.located.store(0);
  state.notRead.store(0);
  state.notReached.store(0);
  state.ClearNotStoredFiles();
  state.failed.store(false);
  state.total = total;
  state.stopRequested.store(false);
  state.alive.store(true);
  return true;
}

}  // namespace

bool StartImportWorker(ImportState& state, CatalogDatabase& db, std::string batch,
                       std::recursive_mutex& importLock, ImportReporter& reporter,
                       ImportWorkerHooks hooks) {
  if (!ResetForBatch(state, BatchTotal(batch))) return false;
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

bool StartImportWorker(ImportState& state, CatalogDatabase& db, ImportList list,
                       std::recursive_mutex& importLock, ImportReporter& reporter,
                       ImportWorkerHooks hooks) {
  if (!ResetForBatch(state, static_cast<std::int64_t>(list.paths.size()))) return false;
  try {
    state.worker = std::thread([&state, &db, &importLock, &reporter, list = std::move(list),
                                hooks = std::move(hooks)]() mutable {
      ImportWorker(db, list, state, importLock, reporter, hooks);
      std::vector<std::string>().swap(list.paths);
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
