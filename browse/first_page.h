// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The first page of the whole catalogue in one of the six orders, with the number of books,
// read on a thread of its own while the kept lists' first whole reading runs. At a million books
// that reading takes seconds; these are two small statements (the order's top entries found by a
// scan of the smallest index that holds the sort key, then a lookup of each by its id), so the
// window shows its first page long before. The entries are the ones the kept lists will list
// there: the same order, equal keys in id order. None of this touches Qt.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browse/view_queries.h"

struct sqlite3;

namespace quillery {

struct FirstPageOfOrder {
  int sortNumber = 0;
  std::size_t total = 0;           // every book of the catalogue
  std::vector<ListedBook> books;   // the first `count` of them in the order
};

// Reads it through `db` (any connection); nothing when a statement fails or is interrupted.
std::optional<FirstPageOfOrder> ReadFirstPage(sqlite3* db, int sortNumber, std::size_t count);

// One reading on a worker with a read-only connection of its own; `done` is called there with
// the page, unless the reader is destroyed first (which interrupts the reading and waits).
class FirstPageReader {
 public:
  FirstPageReader(std::string path, int sortNumber, std::size_t count,
                  std::function<void(FirstPageOfOrder)> done);
  ~FirstPageReader();
  FirstPageReader(const FirstPageReader&) = delete;
  FirstPageReader& operator=(const FirstPageReader&) = delete;
  int sortNumber() const { return sortNumber_; }

  // From how many books (by the largest id) the window asks for a first page while the lists
  // are read; below it the whole reading is quick. Tests lower it.
  static std::size_t& From();

 private:
  const int sortNumber_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  sqlite3* reading_ = nullptr;  // under mutex_
  std::thread thread_;
};

}  // namespace quillery
