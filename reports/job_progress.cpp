// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/job_progress.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "catalog/catalog_database.h"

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

}  // namespace

CatalogueReader::CatalogueReader(const std::string& path) : reader_(OpenReader(path)) {
  // Only this connection's own settings; a failure leaves the reader's, which serve too.
  if (reader_) reader_->execute(kReaderSettings);
  if (reader_ && SortHelpers() > 1)
    reader_->execute("PRAGMA threads=" + std::to_string(SortHelpers()) + ";");
}

int& CatalogueReader::SortHelpers() {
  static int helpers = 1;
  return helpers;
}

CatalogueReader::~CatalogueReader() = default;

sqlite3* CatalogueReader::handle() const { return reader_ ? reader_->handle() : nullptr; }

}  // namespace quillery
