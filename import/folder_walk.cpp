#include "import/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "import/import_file.h"
#include "text/ascii.h"

namespace quillery {

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool HasBookExtension(std::string_view path) {
  std::string ext = FileExtension(path);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "epub" || ext == "mobi" || ext == "azw3" || ext == "pdf" || ext == "cbz";
}

std::vector<std::string> BookFilesUnder(const std::string& folder, const std::atomic<bool>* stop) {
  std::vector<std::string> books;
  std::vector<std::string> pending{folder};
  // A folder reached twice (a bind mount inside itself) is walked once.
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!pending.empty()) {
    if (stop && stop->load()) break;
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) continue;
    struct stat own {};
    if (::fstat(::dirfd(handle), &own) != 0 || !seen.emplace(own.st_dev, own.st_ino).second) {
      ::closedir(handle);
      continue;
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      // Hidden names include "." and ".."; a line feed would split the path in the list.
      if (name.empty() || name.front() == '.' || name.find('\n') != std::string_view::npos) {
        continue;
      }
      std::string path = dir;
      path += name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        if (name != "__MACOSX") pending.push_back(std::move(path));
      } else if (HasBookExtension(name)) {
        // A link to a book file counts as the book; a link to a folder is never followed.
        if (type == DT_LNK && IsFolder(path)) continue;
        books.push_back(std::move(path));
      }
    }
    ::closedir(handle);
  }
  std::sort(books.begin(), books.end());
  return books;
}

std::string ExpandFolders(const std::string& list, const std::atomic<bool>* stop) {
  std::string out;
  bool expanded = false, any = false;
  auto add = [&](std::string_view line) {
    if (any) out += '\n';
    out += line;
    any = true;
  };
  std::size_t lineStart = 0;
  for (;;) {
    std::size_t lineEnd = list.find('\n', lineStart);
    const bool last = lineEnd == std::string::npos;
    if (last) lineEnd = list.size();
    const std::string_view line = std::string_view(list).substr(lineStart, lineEnd - lineStart);
    const std::string path(TrimSpaces(line));
    // A path named like a book is taken for one without asking the file system: a list of
    // 100,000 books must not wait for 100,000 more look-ups before the first import.
    if (!path.empty() && !HasBookExtension(path) && IsFolder(path)) {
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
