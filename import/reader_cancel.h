// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A stop request that long-running reader steps (drawing a PDF page) can see. The import
// worker points its thread at its stop flag, so Stop and Quit never wait for one book's
// drawing to finish.
#include <atomic>

namespace quillery {

// For the calling thread; nullptr: nothing to watch.
void SetReaderCancelFlag(const std::atomic<bool>* flag);
bool ReaderCancelled();

// Sets the calling thread's flag for as long as it lives.
class ReaderCancelScope {
 public:
  explicit ReaderCancelScope(const std::atomic<bool>* flag) { SetReaderCancelFlag(flag); }
  ~ReaderCancelScope() { SetReaderCancelFlag(nullptr); }
  ReaderCancelScope(const ReaderCancelScope&) = delete;
  ReaderCancelScope& operator=(const ReaderCancelScope&) = delete;
};

}  // namespace quillery
