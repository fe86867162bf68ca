// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "import/text_decoding.h"
#include "text/ascii.h"
#include "text/letter_case.h"
#include "text/unicode_locale.h"
#include "text/utf8.h"

namespace quillery {

namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;

// libarchive converts entry names through the calling thread's locale; under the plain "C"
// locale every non-ASCII name would be lost. This thread reads archives in C.UTF-8 while the
// guard lives, leaving the process locale and other threads alone.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    if (const locale_t utf8 = UnicodeCtypeLocale()) previous_ = uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_) uselocale(previous_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// The entry's path in UTF-8 as stored; names that libarchive cannot convert fall back to the
// raw form so that a strange name never hides the entries after it.
std::string EntryPath(struct archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return DecodeText(raw);
  return {};
}

// Reads the current entry whole, never more than the size its header gives (a header can lie)
// and never more than kMaxZipEntryBytes.
std::optional<std::vector<std::uint8_t>> ReadCurrentEntry(struct archive* a,
                                                          struct archive_entry* entry,
                                                          std::int64_t most) {
  std::int64_t limit = std::min(most, kMaxZipEntryBytes);
  if (archive_entry_size_is_set(entry)) {
    const std::int64_t declared = archive_entry_size(entry);
    if (declared <= 0 || declared > limit) return std::nullopt;
    limit = declared;
  }
  std::vector<std::uint8_t> bytes;
  // Grow with what is really decompressed rather than trusting the header for the first
  // allocation beyond a modest size.
  bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 4 * 1024 * 1024)));
  std::array<std::uint8_t, kReadBlockBytes> chunk;
  for (;;) {
    const la_ssize_t got = archive_read_data(a, chunk.data(), chunk.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (static_cast<std::int64_t>(bytes.size()) + got > limit) return std::nullopt;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string ZipPathKey(std::string_view path) {
  std::string key = LowerCase(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

ZipArchive::ZipArchive(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  listed_ = fd_ < 0;
}

ZipArchive::ZipArchive(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(size), inMemory_(true) {}

ZipArchive::~ZipArchive() {
  closeReader();
  if (fd_ >= 0) ::close(fd_);
}

void ZipArchive::closeReader() {
  if (reader_) archive_read_free(reader_);
  reader_ = nullptr;
  entry_ = nullptr;
  at_ = -1;
  dataTaken_ = false;
}

// A fresh reader before the first entry, over the file opened once or the caller's bytes.
bool ZipArchive::restart() {
  closeReader();
  struct archive* a = archive_read_new();
  if (!a) return false;
  archive_read_support_format_zip(a);
  int opened = ARCHIVE_FATAL;
  if (fd_ >= 0) {
    if (::lseek(fd_, 0, SEEK_SET) == 0) opened = archive_read_open_fd(a, fd_, kReadBlockBytes);
  } else if (inMemory_) {
    opened = archive_read_open_memory(a, data_, size_);
  }
  if (opened != ARCHIVE_OK) {
    archive_read_free(a);
    return false;
  }
  reader_ = a;
  return true;
}

// The next entry's header, listing it when the walk reaches it first; false (and the reader
// closed) at the end or at a damaged header. Called with the UTF-8 locale in place.
bool ZipArchive::advance() {
  if (!reader_) return false;
  const int r = archive_read_next_header(reader_, &entry_);
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    if (static_cast<std::size_t>(at_ + 1) >= entries_.size()) listed_ = true;
    closeReader();
    return false;
  }
  ++at_;
  dataTaken_ = false;
  if (static_cast<std::size_t>(at_) == entries_.size()) {
    std::string path = EntryPath(entry_);
    std::string key = ZipPathKey(path);
    entries_.push_back({std::move(path), std::move(key)});
    firstWithKey_.emplace(entries_.back().key, entries_.size() - 1);
  }
  return true;
}

// Lists entries until the one at index is listed or the archive ends. Listing goes on from the
// last entry listed: the reader is there, unless reading started it over since, and then it
// walks up to there first.
void ZipArchive::listThrough(std::size_t index) {
  if (index < entries_.size() || listed_) return;
  const Utf8LocaleScope utf8;
  if (!reader_ && !restart()) {
    listed_ = true;
    return;
  }
  while (index >= entries_.size() && advance()) {
  }
}

const ZipEntry* ZipArchive::entry(std::size_t index) {
  listThrough(index);
  return index < entries_.size() ? &entries_[index] : nullptr;
}

const std::deque<ZipEntry>& ZipArchive::entries() {
  listThrough(std::numeric_limits<std::size_t>::max());
  return entries_;
}

std::optional<std::size_t> ZipArchive::find(std::string_view path) {
  const std::string key = ZipPathKey(path);
  for (;;) {
    if (const auto found = firstWithKey_.find(key); found != firstWithKey_.end())
      return found->second;
    if (listed_ || !entry(entries_.size())) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> ZipArchive::read(std::size_t index, std::int64_t most) {
  if (!entry(index)) return std::nullopt;
  const auto wanted = static_cast<std::ptrdiff_t>(index);
  const Utf8LocaleScope utf8;
  // The reader only goes forward: an entry behind it, or one whose data was taken, needs the
  // walk started over.
  if (!reader_ || at_ > wanted || (at_ == wanted && dataTaken_)) {
    if (!restart()) return std::nullopt;
  }
  while (at_ < wanted)
    if (!advance()) return std::nullopt;
  dataTaken_ = true;
  return ReadCurrentEntry(reader_, entry_, most);
}

std::string ZipArchive::readText(std::size_t index, std::int64_t most) {
  const auto bytes = read(index, most);
  if (!bytes) return {};
  return DecodeTextUpToZero(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace quillery
