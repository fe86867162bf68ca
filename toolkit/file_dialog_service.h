// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Open and save dialogs. The filter is pairs of a label and its patterns, all separated by "|":
// «CSV files|*.csv|All files|*». Patterns of one label are separated by ";".
#include <memory>
#include <string>
#include <vector>

namespace quillery {

class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  // The chosen path, or "" when cancelled.
  virtual std::string OpenFile(const std::string& title, const std::string& filter) = 0;
  virtual std::string SaveFile(const std::string& title, const std::string& defaultName,
                               const std::string& filter) = 0;
  // Any number of files at once; none when cancelled.
  virtual std::vector<std::string> OpenFiles(const std::string& title,
                                             const std::string& filter) = 0;
  // A folder; "" when cancelled.
  virtual std::string OpenFolder(const std::string& title) = 0;
};

// «CSV files|*.csv|Images|*.jpg;*.png» → «CSV files (*.csv);;Images (*.jpg *.png)».
std::string QtFilterFromPairs(const std::string& filter);

// The settings key of the folder the dialogs open in.
inline constexpr const char* kLastFolderKey = "LastFolder";

std::unique_ptr<FileDialogService> MakeQtFileDialogService();

}  // namespace quillery
