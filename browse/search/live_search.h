// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The search field's searches off the main thread. A worker thread with a connection of its own
// that only reads (OpenReader) runs QuerySearch on the latest text handed to it; a newer text
// cancels the one in hand (a progress handler on the worker's connection stops its statement
// within a few thousand steps) and replaces any waiting one, so the worker only ever finishes the
// last text it was given. Each result goes to `deliver`, on the worker thread, with the serial
// number Submit gave its text.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browse/view_queries.h"

namespace quillery {

class CatalogDatabase;

struct LiveSearchResult {
  std::uint64_t serial = 0;
  // False when the worker could not open the catalogue or the search failed: `error` says why,
  // and the caller searches on its own connection instead.
  bool ok = false;
  std::string error;
  std::vector<BookEntry> books;
};

class LiveSearch {
 public:
  using Deliver = std::function<void(LiveSearchResult)>;
  LiveSearch(std::string path, Deliver deliver);
  // Cancels the search in hand and waits for the worker to end (and close its connection).
  ~LiveSearch();
  LiveSearch(const LiveSearch&) = delete;
  LiveSearch& operator=(const LiveSearch&) = delete;

  // Hands a normalised, non-empty text to the worker; the serial number its result will carry.
  // Any older text is cancelled.
  std::uint64_t Submit(std::string searchText);
  // Cancels the text in hand and any waiting one: no result comes for them.
  void CancelAll();
  // Whether a submitted text has not been delivered or cancelled yet.
  bool Busy() const;
  const std::string& path() const { return path_; }

 private:
  void Run();
  static int Progress(void* self);

  const std::string path_;
  const Deliver deliver_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::pair<std::uint64_t, std::string>> waiting_;  // under mutex_
  bool stop_ = false;                                             // under mutex_
  std::uint64_t nextSerial_ = 0;                                  // under mutex_
  // The serial of the newest text (0: none wanted), and of the text the worker is running.
  std::atomic<std::uint64_t> wanted_{0};
  std::atomic<std::uint64_t> running_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quillery
