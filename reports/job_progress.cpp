#include "reports/job_progress.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace quillery {

void JobProgress::Advance(std::int64_t by) {
  done_.fetch_add(by);
  if (pauseUs_ > 0 && !cancelled_.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_));
  }
}

void JobProgress::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.store(true);
  if (watched_) sqlite3_interrupt(watched_);
}

void JobProgress::Watch(sqlite3* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_ = connection;
  if (watched_ && cancelled_.load()) sqlite3_interrupt(watched_);
}

namespace {

// The reader's own cache; a sort larger than this goes to temporary files.
constexpr const char* kReaderSettings =
    "PRAGMA cache_size=-16384; PRAGMA temp_store=FILE; PRAGMA mmap_size=0;";
constexpr int kReaderBusyMs = 5000;

}  // namespace

CatalogueReader::CatalogueReader(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, kReaderBusyMs);
  sqlite3_exec(db, kReaderSettings, nullptr, nullptr, nullptr);
  // The file must really be a catalogue we can read: a failure here would otherwise surface as
  // a confusing error half-way through a job.
  if (sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  db_ = db;
}

CatalogueReader::~CatalogueReader() {
  if (db_) sqlite3_close(db_);
}

}  // namespace quillery
