// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A ZIP archive (EPUB, CBZ) opened once per book. Its entries are listed once, as the walk
// through the archive first reaches them, and read by their index: a reader that reads what it
// needs while it lists walks the archive once, and going back to an earlier entry starts the
// walk over on the same open file. An object serves one thread at a time; several objects may
// read at once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct archive;
struct archive_entry;

namespace quillery {

// Entries larger than this (uncompressed) are treated as unreadable: one hostile archive must
// not be able to take the whole machine's memory.
inline constexpr std::int64_t kMaxZipEntryBytes = std::int64_t{256} * 1024 * 1024;

// The key under which two entry paths are the same: lower-cased (beyond ASCII too) with "\"
// read as "/".
std::string ZipPathKey(std::string_view path);

struct ZipEntry {
  std::string path;  // as stored, in UTF-8
  std::string key;   // ZipPathKey(path)
};

class ZipArchive {
 public:
  // The archive in the file at path. One that cannot be opened or read has no entries.
  explicit ZipArchive(const std::string& path);
  // The archive in bytes that the caller keeps alive and unchanged as long as this object.
  ZipArchive(const std::uint8_t* data, std::size_t size);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The entry at index, listing the archive as far as that; nothing past the last entry (or the
  // first header that cannot be read). Entries stay where they are while the list grows.
  const ZipEntry* entry(std::size_t index);

  // Every entry in archive order, the whole archive listed.
  const std::deque<ZipEntry>& entries();

  // The index of the first entry whose path is the same as path (equal keys), or nothing; lists
  // the archive as far as that entry.
  std::optional<std::size_t> find(std::string_view path);

  // The uncompressed bytes of the entry at index, read whole, or nothing: no such entry, empty,
  // undecodable, or larger than `most` or kMaxZipEntryBytes (whatever its header claims).
  std::optional<std::vector<std::uint8_t>> read(std::size_t index,
                                                std::int64_t most = kMaxZipEntryBytes);

  // The entry as UTF-8 text up to its first zero byte (DecodeText); empty when read gives
  // nothing.
  std::string readText(std::size_t index, std::int64_t most);

 private:
  void listThrough(std::size_t index);
  bool restart();
  bool advance();
  void closeReader();

  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool inMemory_ = false;
  bool listed_ = false;  // every entry is in entries_
  struct archive* reader_ = nullptr;
  struct archive_entry* entry_ = nullptr;  // the header last read, owned by reader_
  std::ptrdiff_t at_ = -1;                 // its index; -1 before the first
  bool dataTaken_ = false;                 // its data read already
  std::deque<ZipEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> firstWithKey_;  // views of entries_' keys
};

}  // namespace quillery
