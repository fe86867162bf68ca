#pragma once
// Folders in an import list: each stands for the book files under it, at any depth.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

// Whether the path's extension, in any letter case, is one of the five the import reads.
bool HasBookExtension(std::string_view path);

// The book files in `folder` and its subfolders, sorted by path (byte order). Names starting
// with "." and folders named "__MACOSX" are passed over, and a symbolic link to a folder is not
// followed, so no walk can loop. Unreadable folders add nothing. `stop`, when set, ends the walk
// early with what was found so far.
std::vector<std::string> BookFilesUnder(const std::string& folder,
                                        const std::atomic<bool>* stop = nullptr);

// The import list (one path a line) with every line that names a folder replaced by the book
// files under it; other lines stay as they are, and so does a folder named like a book file
// ("x.epub"), which the import then passes over. The list itself when it names no folder.
std::string ExpandFolders(const std::string& list, const std::atomic<bool>* stop = nullptr);

}  // namespace quillery
