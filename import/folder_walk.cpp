// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "import/import_file.h"
#include "text/ascii.h"

namespace quillery {

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot be
// examined does not.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string FileErrorReason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOENT:
    case ENOTDIR:
      return "not found";
    default: {
      std::string text = std::strerror(error);
      // The reason often follows a colon in a longer message, hence the small first letter.
      if (!text.empty()) text[0] = LowerAscii(text[0]);
      return text;
    }
  }
}

// The checks run from cheapest to surest: the type and size from stat, then an open, then a real
// one-byte read. An empty reason is the only sign of success.
FileCheck CheckBookFile(const std::string& path) {
  if (path.empty()) return {"no file name"};
  // EACCES and EPERM show something is there but refused, so they set processed; a missing file
  // does not.
  const auto refused = [](int error) {
    const bool denied = error == EACCES || error == EPERM;
    return FileCheck{FileErrorReason(error), denied};
  };
  struct stat st {};
  // stat looks through links: a link to a regular file passes, and a dangling one is reported as
  // "not found".
  if (::stat(path.c_str(), &st) != 0) return refused(errno);
  if (S_ISDIR(st.st_mode)) return {"a folder, not a book file"};
  if (!S_ISREG(st.st_mode)) return {"not a regular file"};
  if (st.st_size == 0) return {"an empty file"};
  // The path could have been replaced since the stat. O_NONBLOCK keeps the open from waiting on a
  // FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    FileCheck check = refused(errno);
    check.processed = true;  // it is there, whatever kept it from us
    return check;
  }
  char byte = 0;
  ssize_t got;
  do {
    // A successful open does not prove the content can be read, so one byte is fetched; a call
    // interrupted by a signal is repeated.
    got = ::pread(fd, &byte, 1, 0);
  } while (got < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (got < 0) return {"unreadable: " + FileErrorReason(error), true};
  // Reached when the file lost its content after the stat saw a size above zero.
  if (got == 0) return {"an empty file"};
  return {};
}

std::string UnreadableReason(const std::string& path) { return CheckBookFile(path).reason; }

// Backslashes already in the name are not doubled, so the result is for display and cannot be
// turned back into the path.
std::string OneLinePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Folders wait on an explicit stack, so deep nesting does not use up the call stack. The starting
// folder is opened like the others, and since opendir follows links, a start that is itself a link
// is walked.
FolderContents WalkBookFolder(const std::string& folder, const std::atomic<bool>* stop) {
  FolderContents found;
  std::vector<std::string>& books = found.books;
  std::vector<std::string> pending{folder};
  // A folder reached twice (a bind mount inside itself) is walked once.
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!pending.empty()) {
    // The flag is read between folders only, so a folder whose listing has begun is finished
    // first.
    if (stop && stop->load()) break;
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) {
      found.passedOver.push_back({dir, "folder not read: " + FileErrorReason(errno)});
      continue;
    }
    struct stat own {};
    // Device and inode come from the open handle, so they identify the very folder about to be
    // listed, whatever path led to it.
    if (::fstat(::dirfd(handle), &own) != 0 || !seen.emplace(own.st_dev, own.st_ino).second) {
      ::closedir(handle);
      continue;
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      // Hidden names include "." and "..".
      if (name.empty() || name.front() == '.') continue;
      std::string path = dir;
      path += name;
      unsigned char type = entry->d_type;
      // Some file systems leave the type out of the listing. lstat keeps a link recognisable as a
      // link, and whatever is neither folder nor link is treated as DT_REG, leaving CheckBookFile
      // to refuse a FIFO or device.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          if (HasReader(name)) books.push_back(std::move(path));  // its check says why
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        if (name != "__MACOSX") pending.push_back(std::move(path));
      } else if (HasReader(name)) {
        // A link to a book file counts as the book; a link to a folder is never followed.
        if (type == DT_LNK && IsFolder(path)) continue;
        books.push_back(std::move(path));
      }
      errno = 0;
    }
    // The listing broke off (an I/O error on the folder): what it gave is kept.
    if (errno != 0 && !(stop && stop->load())) {
      // dir ends in the added slash by now, so it is cut off for the report.
      found.passedOver.push_back(
          {dir.substr(0, dir.size() - 1), "folder not read to its end: " + FileErrorReason(errno)});
    }
    ::closedir(handle);
  }
  // Listing order varies between file systems; sorting makes the result repeatable, also for a
  // walk that was stopped.
  std::sort(books.begin(), books.end());
  return found;
}

// Neither the dropped names nor the folders that could not be read are reported here;
// ExpandFolderList keeps both.
std::vector<std::string> BookFilesUnder(const std::string& folder, const std::atomic<bool>* stop) {
  std::vector<std::string> books = WalkBookFolder(folder, stop).books;
  std::erase_if(books, [](const std::string& p) { return p.find('\n') != std::string::npos; });
  return books;
}

ExpandedList ExpandFolderList(const std::vector<std::string>& paths,
                              const std::atomic<bool>* stop) {
  ExpandedList out;
  out.paths.reserve(paths.size());
  for (const std::string& given : paths) {
    // The trimmed copy serves only the folder test; a path that is not expanded goes out exactly
    // as given.
    const std::string path(TrimSpaces(given));
    // As in ExpandFolders: a path named like a book is taken for one without a look-up.
    if (!path.empty() && !HasReader(path) && IsFolder(path)) {
      // Set even if the folder holds no books, in which case its path simply disappears from the
      // list.
      out.expanded = true;
      FolderContents found = WalkBookFolder(path, stop);
      for (std::string& book : found.books) out.paths.push_back(std::move(book));
      for (PassedOver& p : found.passedOver) out.passedOver.push_back(std::move(p));
    } else {
      out.paths.push_back(given);
    }
  }
  return out;
}

std::string ExpandFolders(const std::string& list, const std::atomic<bool>* stop) {
  std::string out;
  bool expanded = false, any = false;
  // The separator depends on any, not on out being empty, so a blank first line survives: "" then
  // "x" gives a line feed and "x".
  auto add = [&](std::string_view line) {
    if (any) out += '\n';
    out += line;
    any = true;
  };
  std::size_t lineStart = 0;
  for (;;) {
    std::size_t lineEnd = list.find('\n', lineStart);
    // The text after the final line feed is a line too, even when empty, so a list ending in a
    // line feed keeps it.
    const bool last = lineEnd == std::string::npos;
    if (last) lineEnd = list.size();
    const std::string_view line = std::string_view(list).substr(lineStart, lineEnd - lineStart);
    const std::string path(TrimSpaces(line));
    // A path named like a book is taken for one without asking the file system: a list of
    // 100,000 books must not wait for 100,000 more look-ups before the first import.
    if (!path.empty() && !HasReader(path) && IsFolder(path)) {
      expanded = true;
      for (const std::string& book : BookFilesUnder(path, stop)) add(book);
    } else {
      add(line);
    }
    if (last) break;
    lineStart = lineEnd + 1;
  }
  return expanded ? out : list;
}

}  // namespace quillery
