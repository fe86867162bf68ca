#pragma once
// A ZIP archive (EPUB, CBZ) opened once per book: its entries are listed once, when it opens, and
// read by their index. Reading in archive order is one walk; going back to an earlier entry
// starts the walk over on the same open file. An object serves one thread at a time; several
// objects may read at once.
#include <cstddef>
#include <cstdint>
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
  // The archive in the file at path. One that cannot be opened or read lists no entries.
  explicit ZipArchive(const std::string& path);
  // The archive in bytes that the caller keeps alive and unchanged as long as this object.
  ZipArchive(const std::uint8_t* data, std::size_t size);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Every entry in archive order, up to the first header that cannot be read.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The index of the first entry whose path is the same as path (equal keys), or nothing.
  std::optional<std::size_t> find(std::string_view path) const;

  // The uncompressed bytes of the entry at index, read whole, or nothing: no such entry, empty,
  // undecodable, or larger than `most` or kMaxZipEntryBytes (whatever its header claims).
  std::optional<std::vector<std::uint8_t>> read(std::size_t index,
                                                std::int64_t most = kMaxZipEntryBytes);

  // The entry as UTF-8 text up to its first zero byte (DecodeText); empty when read gives
  // nothing.
  std::string readText(std::size_t index, std::int64_t most);

 private:
  void list();
  bool restart();
  bool advance();
  void closeReader();

  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool inMemory_ = false;
  struct archive* reader_ = nullptr;
  struct archive_entry* entry_ = nullptr;  // the header last read, owned by reader_
  std::ptrdiff_t at_ = -1;                  // its index; -1 before the first
  bool dataTaken_ = false;                  // its data read already
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> firstWithKey_;  // views of entries_' keys
};

}  // namespace quillery
