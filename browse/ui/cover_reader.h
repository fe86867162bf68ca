// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The grid's covers read off the main thread. A worker thread with a read-only connection of its
// own (OpenReader) reads each asked book's thumbnail column, decodes it and makes its 120 x 180
// cell (MakeCoverCell), and hands each cell to `deliver` on the worker thread. A newer ask
// replaces every id still waiting: the worker reads the newest page's covers first and never
// the ones nobody waits for any more.
#include <QImage>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillery {

struct CoverArrival {
  std::int64_t id = 0;
  // The tag the ask carried (the grid's count of cover changes when it asked).
  std::uint64_t tag = 0;
  // False when the worker could not open the catalogue or read the row (`cell` is null then):
  // the caller reads the cover on its own connection.
  bool ok = false;
  // Whether the row was there: a book this reader cannot see yet (another connection's batch not
  // committed) or any more (deleted) gives the placeholder, not to be kept as the book's cover.
  bool found = false;
  QImage cell;
};

class CoverReader {
 public:
  using Deliver = std::function<void(CoverArrival)>;
  CoverReader(std::string path, Deliver deliver);
  // Drops what waits and ends the worker (and closes its connection) once the cover in hand is
  // done.
  ~CoverReader();
  CoverReader(const CoverReader&) = delete;
  CoverReader& operator=(const CoverReader&) = delete;

  // These ids, in this order, replace every id still waiting; each arrival carries `tag`.
  void Ask(std::vector<std::int64_t> ids, std::uint64_t tag);
  // Drops every id still waiting.
  void CancelAll();
  const std::string& path() const { return path_; }

  // Run on the worker after each cover is read and before it is handed over (tests hold it
  // there to change the listing or a cover while covers are on their way).
  static std::function<void()>& BeforeEachDelivery();

 private:
  void Run();

  const std::string path_;
  const Deliver deliver_;
  const std::function<void()> before_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::int64_t> waiting_;  // under mutex_
  std::uint64_t tag_ = 0;             // under mutex_
  bool stop_ = false;                 // under mutex_
  std::thread thread_;
};

// The cell for a thumbnail column as stored: image bytes, or Base64 text of them (spaces around
// it allowed); the placeholder when it holds no image.
QImage CellFromThumbnailColumn(const std::string& column);

}  // namespace quillery
