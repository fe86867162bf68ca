// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quillery {

namespace {

namespace fs = std::filesystem;

// Taken while the program starts: a temporary file older than this was not made by this process.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

constexpr std::size_t kBufferBytes = 64 * 1024;
// How much is written before the disk is asked to start on it.
constexpr std::uint64_t kSyncStepBytes = 8u << 20;
constexpr int kMaxLinks = 40;  // as the kernel follows them

std::string Canonical(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal().string();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : canonical.string();
}

bool SameInode(const std::string& a, const struct stat& sb) {
  struct stat sa {};
  return ::stat(a.c_str(), &sa) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

mode_t CurrentUmask() {
  // Reading the mask through umask() would change it for every thread meanwhile.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// The length of our temporary file's name that `name` begins with: the whole name for the file
// itself, less for a companion SQLite made beside a backup's copy ("-wal", "-shm", "-journal");
// 0 when it is not ours.
std::size_t OurTemporaryNameLength(std::string_view name) {
  for (const std::string_view prefix : {kExportTempPrefix, kBackupTempPrefix}) {
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 6) continue;
    const std::size_t length = prefix.size() + 6;
    for (const char c : name.substr(prefix.size(), 6)) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
    }
    const std::string_view rest = name.substr(length);
    if (rest.empty()) return length;
    if (prefix == kBackupTempPrefix && (rest == "-wal" || rest == "-shm" || rest == "-journal")) {
      return length;
    }
    return 0;
  }
  return 0;
}

}  // namespace

std::string ResolveOutputTarget(const std::string& target) {
  std::error_code ec;
  fs::path path = fs::absolute(target, ec);
  if (ec) path = target;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) break;
    const fs::path link(std::string(buffer.data(), static_cast<std::size_t>(n)));
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return Canonical(path);
}

bool IsCatalogFile(const std::string& catalogPath, const std::string& target) {
  if (catalogPath.empty() || target.empty()) return false;
  const std::string resolved = ResolveOutputTarget(target);
  struct stat st {};
  const bool exists = ::stat(resolved.c_str(), &st) == 0;
  // SQLite names its companions after the path it opened with links resolved, so both the
  // spelling used and the resolved one count.
  for (const std::string& base : {catalogPath, ResolveOutputTarget(catalogPath)}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string candidate = base + suffix;
      if (Canonical(candidate) == resolved) return true;
      if (exists && SameInode(candidate, st)) return true;
    }
  }
  return false;
}

OutputRefusal CheckOutputTarget(const std::string& catalogPath, const std::string& target) {
  const std::string resolved = ResolveOutputTarget(target);
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OutputRefusal::Folder;
    // A device, a pipe, a socket, or a link that still leads on (a loop).
    if (!S_ISREG(st.st_mode)) return OutputRefusal::NotRegularFile;
  } else if (!target.empty() && target.back() == '/') {
    return OutputRefusal::Folder;
  }
  if (IsCatalogFile(catalogPath, target)) return OutputRefusal::Catalogue;
  return OutputRefusal::None;
}

std::string OutputRefusalReason(OutputRefusal refusal) {
  switch (refusal) {
    case OutputRefusal::Catalogue:
      return "That is the Book Catalog database itself.\n";
    case OutputRefusal::Folder:
      return "That is a folder.\n";
    case OutputRefusal::NotRegularFile:
      return "That is not a regular file.\n";
    case OutputRefusal::None:
      break;
  }
  return {};
}

int RemoveStaleOutputTemporaries(const std::string& folder) {
  const std::string dirPath = folder.empty() ? "." : folder;
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return 0;
  const int dirFd = ::dirfd(dir);
  std::vector<std::string> files, companions;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::size_t length = OurTemporaryNameLength(name);
    if (length == 0) continue;
    (length == name.size() ? files : companions).emplace_back(name);
  }
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  // The temporary files first, then what SQLite left beside the ones now gone: a live backup's
  // companions always have their file beside them, locked.
  for (const bool companion : {false, true}) {
    for (const std::string& name : companion ? companions : files) {
      if (companion) {
        const std::string file = name.substr(0, OurTemporaryNameLength(name));
        struct stat st {};
        if (::fstatat(dirFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
          continue;
      }
      // Never through a link, never a pipe or device (opening it must not block).
      const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const bool old = modified < kProcessStart || now - modified > std::chrono::minutes(1);
        // A writer holds its file locked from creation to rename; a free lock means nobody does.
        if (old && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          struct stat again {};
          // Only the file just examined, not one put under the same name since.
          if (::fstatat(dirFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
              again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
              ::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
          }
        }
      }
      ::close(fd);
    }
  }
  ::closedir(dir);
  return removed;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

bool OutputFile::Open(const std::string& catalogPath, const std::string& target,
                      const char* tempPrefix, std::optional<mode_t> mode) {
  Discard();
  failed_ = false;
  buffer_.clear();
  refusal_ = CheckOutputTarget(catalogPath, target);
  if (refusal_ != OutputRefusal::None) return false;
  // Through a link, the file it leads to is replaced, as writing through the link would.
  target_ = ResolveOutputTarget(target);
  const fs::path folder = fs::path(target_).parent_path();
  RemoveStaleOutputTemporaries(folder.string());

  std::string pattern = (folder / tempPrefix).string() + "XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  tempPath_ = pattern;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another process removed it as stale in the moment between; start over is not worth it.
    Discard();
    return false;
  }
  struct stat existing {};
  mode_t bits;
  if (mode) {
    bits = *mode;
  } else if (::stat(target_.c_str(), &existing) == 0) {
    bits = existing.st_mode & 07777;
    if (::fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
      // Only the superuser may give a file away; the permission bits still apply.
    }
  } else {
    bits = 0666 & ~CurrentUmask();
  }
  ::fchmod(fd_, bits);
  return true;
}

bool OutputFile::Flush() {
  if (!failed_ && !buffer_.empty() && !WriteAll(fd_, buffer_.data(), buffer_.size()))
    failed_ = true;
  written_ += buffer_.size();
  buffer_.clear();
  // The disk starts on what is written while the rest is made, so the sync at the end has
  // little left to wait for (a large export would otherwise sit all in memory until then).
  if (!failed_ && written_ - synced_ >= kSyncStepBytes) {
    ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                      SYNC_FILE_RANGE_WRITE);
    synced_ = written_;
  }
  return !failed_;
}

bool OutputFile::Write(std::string_view bytes) {
  if (failed_ || fd_ < 0) return false;
  buffer_.append(bytes);
  if (buffer_.size() >= kBufferBytes) return Flush();
  return true;
}

bool OutputFile::Commit() {
  if (fd_ < 0) return false;
  bool ok = Flush() && ::fsync(fd_) == 0;
  // The lock goes with the descriptor, after the rename, so the file is never free while named
  // as a temporary of ours and complete.
  if (ok && ::rename(tempPath_.c_str(), target_.c_str()) != 0) ok = false;
  if (!ok) {
    Discard();
    return false;
  }
  tempPath_.clear();
  ::close(fd_);
  fd_ = -1;
  // The rename itself is on disk only once the folder is.
  const int dirFd =
      ::open(fs::path(target_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace quillery
