// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Folders in an import list: each stands for the book files under it, at any depth.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

// A path the import could not take, and why, in the words the user is shown.
struct PassedOver {
  std::string path;
  std::string reason;
  bool operator==(const PassedOver&) const = default;
};

// Whether the import can read the file at `path`: it exists, is a regular file with content,
// and opens and gives its first byte to us. A FIFO or device behind a book's name would block
// the reader (and with it the whole batch) forever, so those are refused without being opened.
struct FileCheck {
  std::string reason;      // why not, or empty when the file can be read
  bool processed = false;  // a file is there but refused to us: it counts as processed
};
FileCheck CheckBookFile(const std::string& path);

// CheckBookFile's reason alone.
std::string UnreadableReason(const std::string& path);

// Why a failed call on a file failed (errno), as the user reads it: "permission denied",
// "not found", or the system's own words.
std::string FileErrorReason(int error);

// The path as one line of a report: a line feed or carriage return in a name is shown as
// "\n" or "\r".
std::string OneLinePath(std::string_view path);

struct FolderContents {
  std::vector<std::string> books;      // sorted by path (byte order)
  std::vector<PassedOver> passedOver;  // folders that could not be read, in walk order
};

// The book files in `folder` and its subfolders. Names starting with "." and folders named
// "__MACOSX" are passed over, and a symbolic link to a folder is not followed, so no walk can
// loop. A folder that cannot be read is named with its reason. `stop`, when set, ends the walk
// early with what was found so far.
FolderContents WalkBookFolder(const std::string& folder, const std::atomic<bool>* stop = nullptr);

// The books of WalkBookFolder, without the names holding a line feed (which a list of one path
// a line cannot carry).
std::vector<std::string> BookFilesUnder(const std::string& folder,
                                        const std::atomic<bool>* stop = nullptr);

// The import list (one path a line) with every line that names a folder replaced by the book
// files under it; other lines stay as they are, and so does a folder named like a book file
// ("x.epub"), which the import then passes over. The list itself when it names no folder.
std::string ExpandFolders(const std::string& list, const std::atomic<bool>* stop = nullptr);

// The same for a list held as separate paths, so that a name holding a line feed stays one
// path. Each path that names a folder (spaces at its ends aside) gives way to the books under
// it; the folders that could not be read are named in passedOver.
struct ExpandedList {
  std::vector<std::string> paths;
  std::vector<PassedOver> passedOver;
  bool expanded = false;  // some path named a folder
};
ExpandedList ExpandFolderList(const std::vector<std::string>& paths,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace quillery
