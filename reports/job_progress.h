// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a long whole-catalogue job (an export, a backup, the emptying, the statistics) tells the
// window while it runs on a thread of its own, and how the window stops it: a flag the job checks
// between rows, and an interrupt of the SQLite connection it is reading, for a statement that is
// still on its first row (a sort of every book).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace quillery {

class CatalogDatabase;

class JobProgress {
 public:
  // Rows (or pages) to do, 0 while unknown.
  void SetTotal(std::int64_t total) { total_.store(total); }
  void Advance(std::int64_t by = 1);
  void SetDone(std::int64_t done) { done_.store(done); }
  std::int64_t Total() const { return total_.load(); }
  std::int64_t Done() const { return done_.load(); }

  // Asks the job to stop; the connection being watched, if any, is interrupted.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // The connection that Cancel interrupts; nullptr before the job closes it. A connection
  // watched after Cancel is interrupted at once.
  void Watch(sqlite3* connection);

  // For the journeys: each Advance waits this long, so that a small job outlasts the delay
  // before its progress window.
  void SetStepPause(int microseconds) { pauseUs_ = microseconds; }

 private:
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> done_{0};
  std::atomic<bool> cancelled_{false};
  int pauseUs_ = 0;
  std::mutex mutex_;
  sqlite3* watched_ = nullptr;  // under mutex_
};

// A read-only connection of the job's own on the catalogue file (OpenReader): it sees what is
// committed, and reading through it holds no lock the window's connection needs. Its sorts spill
// to temporary files beyond a small cache, so memory stays bounded whatever the catalogue's size.
class CatalogueReader {
 public:
  explicit CatalogueReader(const std::string& path);
  ~CatalogueReader();
  CatalogueReader(const CatalogueReader&) = delete;
  CatalogueReader& operator=(const CatalogueReader&) = delete;

  // nullptr when the file could not be opened read-only.
  sqlite3* handle() const;

  // How many threads of SQLite's own a sort of the reader may use beside the job's (an
  // export's sort by title): 1, none, unless the program sets the CPUs it may use. Each holds a
  // sort buffer of the cache's size, so the program keeps this small. Above 1, an export also
  // formats its rows on a second thread while the first reads them, and writes its file on a
  // second thread while the first puts the rows in order: two threads busy at a time.
  static int& SortHelpers();

 private:
  std::unique_ptr<CatalogDatabase> reader_;
};

}  // namespace quillery
