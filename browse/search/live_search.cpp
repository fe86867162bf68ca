// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/search/live_search.h"

#include <sqlite3.h>

#include "browse/search/search.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"

namespace quillery {

LiveSearch::LiveSearch(std::string path, Deliver deliver)
    : path_(std::move(path)), deliver_(std::move(deliver)) {
  thread_ = std::thread([this] { Run(); });
}

LiveSearch::~LiveSearch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    waiting_.reset();
  }
  stopping_ = true;
  wanted_ = 0;
  wake_.notify_all();
  thread_.join();
}

std::uint64_t LiveSearch::Submit(std::string searchText) {
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serial = ++nextSerial_;
    waiting_.emplace(serial, std::move(searchText));
    wanted_ = serial;  // from here on the search in hand stops at its next progress check
  }
  wake_.notify_all();
  return serial;
}

void LiveSearch::CancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.reset();
  wanted_ = 0;
}

bool LiveSearch::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.has_value() || (running_ != 0 && running_ == wanted_);
}

int LiveSearch::Progress(void* self) {
  auto* s = static_cast<LiveSearch*>(self);
  // Non-zero stops the statement: its text is no longer the newest, or the worker is ending.
  return s->stopping_ || s->running_ != s->wanted_;
}

void LiveSearch::Run() {
  // A little below the main thread: on a busy machine the window's turns come first, and the
  // search takes the time they leave.
  LowerThisThreadsPriority();
  std::unique_ptr<CatalogDatabase> reader;
  std::string openError;
  bool tried = false;
  for (;;) {
    std::pair<std::uint64_t, std::string> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || waiting_.has_value(); });
      if (stop_) break;
      job = std::move(*waiting_);
      waiting_.reset();
      running_ = job.first;
    }
    if (!tried) {
      // Opened on first use, on this thread, and kept: it follows every later commit.
      tried = true;
      reader = OpenReader(path_, &openError);
      if (reader) sqlite3_progress_handler(reader->handle(), 1000, &LiveSearch::Progress, this);
    }
    LiveSearchResult result;
    result.serial = job.first;
    if (reader) {
      // A trivial query starts this thread's record of failures afresh: a search cancelled before
      // left "interrupted" there, and a search that succeeds without a query of its own (nothing
      // found) would not clear it.
      reader->query("SELECT 1;");
      reader->finishQuery();
      result.books = QuerySearch(*reader, job.second);
      // A search that failed (damage met, a table gone) is not an empty list: the caller's own
      // connection searches again and says what is wrong, as it does for every other listing.
      result.ok = !reader->damaged() && reader->lastError().empty();
      if (!result.ok) {
        result.error = reader->damaged() ? reader->damageMessage() : reader->lastError();
        result.books.clear();
      }
    } else {
      result.error = openError;
    }
    // A text cancelled while it ran gives nothing: its list may be cut short.
    const bool current = running_ == wanted_ && !stopping_;
    if (current) deliver_(std::move(result));
    running_ = 0;
  }
  if (reader) {
    sqlite3_progress_handler(reader->handle(), 0, nullptr, nullptr);
    reader->close();
  }
}

}  // namespace quillery
