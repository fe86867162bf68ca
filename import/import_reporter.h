// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the import worker talks to whoever started it. The worker never touches a window: the
// desktop app implements this with events posted to the main thread, the command line prints.
#include <cstdint>
#include <string>

namespace quillery {

class ImportReporter {
 public:
  virtual ~ImportReporter() = default;
  // After each processed file: the new count of processed files and the batch total. With a
  // count of 0, before any file: the list named folders, and this is the total of the books
  // found in them with the other paths.
  virtual void Progress(std::int64_t done, std::int64_t total) = 0;
  // Once, after the batch's closing statements.
  virtual void Finished() = 0;
  // An error message (stop icon, one button). Returns only once the user has acknowledged
  // it, so the worker does not run ahead of what the user has seen.
  virtual void ShowError(const std::string& title, const std::string& text) = 0;
  // A file of the batch that is not in the catalogue, and why (the duplicates aside), as soon
  // as that is known. The batch's state keeps the list as well.
  virtual void NotStored(const std::string& path, const std::string& reason) {
    (void)path;
    (void)reason;
  }
};

}  // namespace quillery
