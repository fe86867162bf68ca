// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/ui/cover_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"

namespace quillery {

// Reads covers one at a time on a worker thread with its own catalogue connection and hands each
// finished cell to a callback. Ask replaces the queue and its tag under the mutex and wakes Run,
// which takes one id, then reads, decodes and delivers it unlocked, on the worker thread. An id
// already taken is still delivered after a new Ask or CancelAll, with the tag it was queued under,
// so the receiver must tell late arrivals apart.
QImage CellFromThumbnailColumn(const std::string& column) {
  QImage source;
  if (!column.empty()) {
    // An image stored as bytes decodes directly; otherwise the column is Base64 text.
    if (!source.loadFromData(reinterpret_cast<const uchar*>(column.data()),
                             static_cast<int>(std::min<std::size_t>(column.size(), INT_MAX)))) {
      // " QUJD " gives from 1 and to 4, so 4 characters are decoded; a column of spaces leaves the
      // source null and yields the placeholder.
      const std::size_t from = column.find_first_not_of(' ');
      const std::size_t to = column.find_last_not_of(' ');
      if (from != std::string::npos) source = DecodeThumbnail(column.substr(from, to - from + 1));
    }
  }
  return MakeCoverCell(source);
}

// Copied by the constructor, so a hook set later reaches only readers made after it.
std::function<void()>& CoverReader::BeforeEachDelivery() {
  static std::function<void()> hook;
  return hook;
}

CoverReader::CoverReader(std::string path, Deliver deliver)
    : path_(std::move(path)), deliver_(std::move(deliver)), before_(BeforeEachDelivery()) {
  // Made here, on the caller's thread: it draws text, which the worker then never does.
  PlaceholderCover();
  thread_ = std::thread([this] { Run(); });
}

CoverReader::~CoverReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  // Waits for the cover in hand, whose delivery still runs; a callback that blocked on this thread
  // would deadlock.
  thread_.join();
}

void CoverReader::Ask(std::vector<std::int64_t> ids, std::uint64_t tag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.assign(ids.begin(), ids.end());
    tag_ = tag;
  }
  wake_.notify_all();
}

void CoverReader::CancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.clear();
}

void CoverReader::Run() {
  std::unique_ptr<CatalogDatabase> reader;
  sqlite3_stmt* statement = nullptr;
  bool tried = false;
  for (;;) {
    std::int64_t id = 0;
    std::uint64_t tag = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
      if (stop_) break;
      id = waiting_.front();
      waiting_.pop_front();
      tag = tag_;
    }
    if (!tried) {
      // Opened on first use, on this thread, and kept: it sees every later commit.
      tried = true;
      // Not retried on failure: every later id is then delivered without a cell.
      reader = OpenReader(path_);
      if (reader && sqlite3_prepare_v2(reader->handle(), "SELECT imageData FROM books WHERE id=?1;",
                                       -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
      }
    }
    CoverArrival arrival;
    arrival.id = id;
    arrival.tag = tag;
    if (statement) {
      sqlite3_bind_int64(statement, 1, id);
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        // Copied before the reset, which invalidates the blob pointer. A NULL or zero-length blob
        // comes back as a null pointer and becomes an empty string.
        const std::string column(
            bytes ? bytes : "",
            bytes ? static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)) : 0);
        sqlite3_reset(statement);
        arrival.ok = true;
        arrival.found = true;
        arrival.cell = CellFromThumbnailColumn(column);
      } else {
        sqlite3_reset(statement);
        // SQLITE_DONE means no book has this id, which counts as an answer; an error such as
        // SQLITE_BUSY does not.
        arrival.ok = rc == SQLITE_DONE;
        if (arrival.ok) arrival.cell = PlaceholderCover();
      }
    }
    if (before_) before_();
    deliver_(std::move(arrival));
  }
  // Finalised before the close, since SQLite will not fully close a connection with live
  // statements; null is a no-op.
  sqlite3_finalize(statement);
  if (reader) reader->close();
}

}  // namespace quillery
