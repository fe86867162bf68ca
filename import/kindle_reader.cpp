// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/kindle_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "imaging/image_codec.h"
#include "import/text_decoding.h"
#include "import/text_normalise.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace quillery {
namespace {

// Every offset below is computed in 64 bits: header values are signed 32-bit numbers that a
// damaged file may set to anything, and sums of two of them must neither wrap nor go negative
// unnoticed.
using Offset = std::int64_t;

// The whole file in memory.
struct Bytes {
  const std::uint8_t* data;
  Offset size;

  std::uint8_t operator[](Offset at) const { return data[at]; }
  // The `count` bytes at `at`, which the caller has checked lie in the file; valid until the
  // next call on this object.
  const std::uint8_t* View(Offset at, Offset /*count*/) const { return data + at; }
  // The length of the run of nonzero bytes at [at, at + count), at most count.
  Offset NonZeroRun(Offset at, Offset count) const {
    const void* zero = std::memchr(data + at, 0, static_cast<std::size_t>(count));
    return zero ? static_cast<const std::uint8_t*>(zero) - (data + at) : count;
  }
  // The first position of the 4 bytes `magic`, or -1.
  Offset Find(const char* magic) const {
    const std::uint8_t* end = data + size;
    const std::uint8_t* found =
        std::search(data, end, magic, magic + 4,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return found != end ? found - data : -1;
  }

  bool Has(Offset at, Offset count) const { return at >= 0 && count >= 0 && at <= size - count; }
  // The signed big-endian 32-bit value at `at`; `fallback` when it does not lie in the file.
  Offset I32(Offset at, Offset fallback) const {
    if (!Has(at, 4)) return fallback;
    const std::uint32_t u = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                            (std::uint32_t{data[at + 2]} << 8) | std::uint32_t{data[at + 3]};
    return static_cast<std::int32_t>(u);
  }
  Offset U16(Offset at) const {
    if (!Has(at, 2)) return 0;
    return (Offset{data[at]} << 8) | Offset{data[at + 1]};
  }
  bool Match(Offset at, const char* magic, Offset count) const {
    return Has(at, count) && std::memcmp(data + at, magic, static_cast<std::size_t>(count)) == 0;
  }
};

// Thrown when the file ends before the size it had when it was opened: another program
// truncated it, and what was read so far cannot be trusted.
struct FileChanged {};

// The file read with bounded preads into a window of its own, the same bytes as `Bytes` gives
// for the whole file. A mapping would be cheaper, but a mapped file that shrinks kills the
// process with SIGBUS on the next touch of a page past its new end. A copy starts with an empty
// window, so each scan that walks the file on its own (an image start and its end marker) keeps
// its place without evicting the other's.
class FileBytes {
 public:
  static constexpr Offset kWindow = 65536;

  FileBytes(int fd, Offset fileSize) : size(fileSize), fd_(fd) {}
  FileBytes(const FileBytes& other) : size(other.size), fd_(other.fd_) {}
  FileBytes& operator=(const FileBytes&) = delete;

  Offset size;

  std::uint8_t operator[](Offset at) const {
    if (static_cast<std::uint64_t>(at - start_) >= static_cast<std::uint64_t>(length_)) Load(at, 1);
    return window_[static_cast<std::size_t>(at - start_)];
  }
  const std::uint8_t* View(Offset at, Offset count) const {
    if (at < start_ || at - start_ > length_ - count) Load(at, count);
    return window_.data() + (at - start_);
  }
  Offset NonZeroRun(Offset at, Offset count) const {
    for (Offset done = 0; done < count;) {
      const Offset n = std::min(kWindow, count - done);
      const std::uint8_t* p = View(at + done, n);
      const void* zero = std::memchr(p, 0, static_cast<std::size_t>(n));
      if (zero) return done + (static_cast<const std::uint8_t*>(zero) - p);
      done += n;
    }
    return count;
  }
  Offset Find(const char* magic) const {
    // Windows overlap by 3 bytes, so a match across two of them is seen whole in the second.
    for (Offset at = 0; at <= size - 4; at += kWindow - 3) {
      const Offset n = std::min(kWindow, size - at);
      const std::uint8_t* p = View(at, n);
      const std::uint8_t* found =
          std::search(p, p + n, magic, magic + 4,
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
      if (found != p + n) return at + (found - p);
    }
    return -1;
  }

  bool Has(Offset at, Offset count) const { return at >= 0 && count >= 0 && at <= size - count; }
  Offset I32(Offset at, Offset fallback) const {
    if (!Has(at, 4)) return fallback;
    const std::uint8_t* b = View(at, 4);
    const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    return static_cast<std::int32_t>(u);
  }
  Offset U16(Offset at) const {
    if (!Has(at, 2)) return 0;
    const std::uint8_t* b = View(at, 2);
    return (Offset{b[0]} << 8) | Offset{b[1]};
  }
  bool Match(Offset at, const char* magic, Offset count) const {
    return Has(at, count) &&
           std::memcmp(View(at, count), magic, static_cast<std::size_t>(count)) == 0;
  }

  // Copies [at, at + count), which lies in the file, into `out`.
  void Copy(Offset at, Offset count, std::vector<std::uint8_t>& out) const {
    out.resize(static_cast<std::size_t>(count));
    ReadExactly(out.data(), at, count);
  }

 private:
  // Brings [at, at + count) into the window, with as much after it as a window holds: the scans
  // move forward.
  void Load(Offset at, Offset count) const {
    const Offset length = std::min(std::max(count, kWindow), size - at);
    window_.resize(static_cast<std::size_t>(length));
    start_ = at;
    length_ = 0;
    ReadExactly(window_.data(), at, length);
    length_ = length;
  }
  void ReadExactly(std::uint8_t* to, Offset at, Offset count) const {
    while (count > 0) {
      const ssize_t got = ::pread(fd_, to, static_cast<std::size_t>(count), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw FileChanged{};
      to += got;
      at += got;
      count -= got;
    }
  }

  int fd_;
  mutable std::vector<std::uint8_t> window_;
  mutable Offset start_ = 0;
  mutable Offset length_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The file's layout. A Kindle book is a Palm database: a header with a table of record offsets,
// then the records. Record 0 holds the MOBI header, which an EXTH block of typed metadata
// records may follow; some later records hold the book's images.

// The Palm database header, at the start of the file.
constexpr Offset kHeaderSizeHintOffset = 4;    // inside the database name, yet read as a number
constexpr Offset kPalmRecordCountOffset = 76;  // 16 bits
constexpr Offset kPalmRecordListOffset = 78;   // one entry per record, its offset first
constexpr Offset kPalmRecordEntryBytes = 8;
constexpr Offset kMaxPalmRecords = 8192;
// Two words at fixed places of the file that, when they make sense, bound the record scan.
constexpr Offset kFirstRecordHintOffset = 224;
constexpr Offset kLastRecordHintOffset = 228;

// The MOBI header, inside record 0.
constexpr Offset kMobiMagicOffset = 16;
constexpr Offset kMobiHeaderLengthOffset = 20;  // the length counts from the magic
constexpr Offset kFirstImageRecordOffset = 108;

// An EXTH block and each of its records (the record's length counts its own 8 bytes).
constexpr Offset kExthHeaderLengthOffset = 4;
constexpr Offset kExthRecordCountOffset = 8;
constexpr Offset kExthFirstRecordOffset = 12;
constexpr Offset kExthRecordLengthOffset = 4;
constexpr Offset kExthRecordValueOffset = 8;

// EXTH record types.
enum ExthType : Offset {
  kExthAuthor = 100,
  kExthPublisher = 101,
  kExthDescription = 103,
  kExthIsbn = 104,
  kExthSubject = 105,
  kExthDate = 106,
  kExthRights = 109,
  kExthSource = 112,
  kExthAsin = 113,
  kExthCoverRecord = 201,           // the cover's record number
  kExthPreferredCoverRecord = 203,  // wins over 201 where the search after the header uses both
  kExthTitle = 503,
  kExthLanguage = 524,
};

// The cover search: smaller files hold no cover, a record named as the cover must be larger
// than 1 KiB, shorter records are not scanned for images, and where the EXTH block is looked
// for after the header size hint.
constexpr Offset kMinCoverFileBytes = 1024;
constexpr Offset kMinNamedCoverBytes = 1025;
constexpr Offset kMinScannedRecordBytes = 512;
constexpr Offset kExthSearchFirst = 16;
constexpr Offset kExthSearchLast = 528;

// ---------------------------------------------------------------------------------------------
// Text decoding

// UTF-8 up to the first zero byte. Kindle files made by older tools store Windows-1252 text,
// so a byte that does not start a well-formed sequence is read as a Windows-1252 character.
std::string DecodeUtf8OrCp1252(const std::uint8_t* p, std::size_t n) {
  const void* zero = std::memchr(p, 0, n);
  if (zero) n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p);
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    char32_t cp;
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      const std::uint8_t b = p[i];
      AppendUtf8(out, Cp1252Character(b));
      ++i;
    }
  }
  return out;
}

std::string_view Chars(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// ---------------------------------------------------------------------------------------------
// Metadata

std::string* FieldOfExthType(BookMetadata& book, Offset type) {
  switch (type) {
    case kExthAuthor:
      return &book.author;
    case kExthPublisher:
      return &book.publisher;
    case kExthDescription:
      return &book.description;
    case kExthIsbn:
      return &book.isbn;
    case kExthSubject:
      return &book.genre;
    case kExthDate:
      return &book.date;
    case kExthRights:
      return &book.rights;
    case kExthSource:
    case kExthAsin:
      return &book.identifier;
    case kExthTitle:
      return &book.title;
    case kExthLanguage:
      return &book.language;
    default:
      return nullptr;
  }
}

// The text of the EXTH value at [at, at + n) of the file. Where DecodeExthValue reads UTF-8 up
// to the first zero byte, only the bytes before it are fetched.
template <class B>
std::string ExthValueAt(const B& file, Offset at, Offset n) {
  if (n >= 2) {
    const std::uint8_t b0 = file[at], b1 = file[at + 1];
    const bool bom = (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
    if (!bom && b1 != 0) n = std::max<Offset>(2, file.NonZeroRun(at, n));
  }
  return DecodeExthValue(file.View(at, n), static_cast<std::size_t>(n));
}

template <class B>
void ReadExthMetadata(const B& file, BookMetadata& book) {
  if (file.size < 4) return;
  const Offset p = file.Find("EXTH");
  if (p < 0) return;
  if (!file.Has(p + kExthHeaderLengthOffset, 8)) return;
  const Offset headerLength = file.I32(p + kExthHeaderLengthOffset, 0);
  const Offset count = file.I32(p + kExthRecordCountOffset, 0);
  if (headerLength <= 0 || headerLength >= file.size || count <= 0) return;

  // Each record moves the walk on by at least 8 bytes, so a lying count ends at the file's end.
  Offset at = p + kExthFirstRecordOffset;
  for (Offset k = 0; k < count; ++k) {
    if (!file.Has(at, kExthRecordValueOffset)) break;
    const Offset type = file.I32(at, 0);
    const Offset length = file.I32(at + kExthRecordLengthOffset, 0);
    if (length < kExthRecordValueOffset || !file.Has(at, length)) break;
    if (std::string* field = FieldOfExthType(book, type)) {
      *field = ExthValueAt(file, at + kExthRecordValueOffset, length - kExthRecordValueOffset);
    }
    at += length;
  }
}

// ---------------------------------------------------------------------------------------------
// Cover

template <class B>
bool IsJpegStart(const B& f, Offset p) {
  if (!f.Has(p, 4) || f[p] != 0xFF || f[p + 1] != 0xD8 || f[p + 2] != 0xFF) {
    return false;
  }
  const std::uint8_t m = f[p + 3];
  return m == 0xE0 || m == 0xE1 || m == 0xDB || m == 0xE8 || m == 0xEE;
}

template <class B>
bool IsPngStart(const B& f, Offset p) {
  return f.Match(p, "\x89PNG", 4);
}

template <class B>
bool IsJpegEnd(const B& f, Offset q) {
  return f.Has(q, 2) && f[q] == 0xFF && f[q + 1] == 0xD9;
}

template <class B>
bool IsPngEnd(const B& f, Offset q) {
  return f.Match(q, "IEND", 4);
}

template <class B>
bool IsAnyImageEnd(const B& f, Offset q) {
  return IsJpegEnd(f, q) || IsPngEnd(f, q);
}

// The first q in [from, last] at which `isEnd` holds, or -1. Callers ask with a `from` that
// never decreases, so the search resumes where it stopped: each byte is looked at once per scan,
// however many image starts a damaged record holds. It reads through a copy of the file's
// bytes, which for a file read in windows is a window of its own.
template <class B>
class EndFinder {
 public:
  // `leadA` and `leadB` are the first bytes of the end markers looked for.
  EndFinder(const B& file, bool (*isEnd)(const B&, Offset), std::uint8_t leadA, std::uint8_t leadB)
      : file_(file), isEnd_(isEnd), leadA_(leadA), leadB_(leadB) {}
  Offset Find(Offset from, Offset last) {
    if (from > pos_) {
      pos_ = from;
      hit_ = false;
    }
    // No end lies in [from, pos_).
    if (hit_) return pos_ <= last ? pos_ : -1;
    for (; pos_ <= last; ++pos_) {
      const std::uint8_t b = file_[pos_];
      if ((b == leadA_ || b == leadB_) && isEnd_(file_, pos_)) {
        hit_ = true;
        return pos_;
      }
    }
    return -1;
  }

 private:
  const B file_;
  bool (*isEnd_)(const B&, Offset);
  std::uint8_t leadA_, leadB_;
  Offset pos_ = -1;
  bool hit_ = false;
};

struct Candidate {
  Offset start = 0;
  Offset end = 0;
  Offset score = -1;
};

// The cover as Kindle reading tools find it: record 0's MOBI header says where the book's
// images begin ("first image index", record 0 offset 108) and its EXTH block (right after that
// header) names the cover by type 201, counted from there. Taken only when the record is a
// JPEG or PNG that decodes; anything else leaves the choice to the scans.
// Record 0 seen on its own: offsets count from its start and end at its end.
template <class B>
struct RecordBytes {
  const B& file;
  Offset base;
  Offset size;

  bool Has(Offset at, Offset count) const { return at >= 0 && count >= 0 && at <= size - count; }
  Offset I32(Offset at, Offset fallback) const {
    return Has(at, 4) ? file.I32(base + at, fallback) : fallback;
  }
  bool Match(Offset at, const char* magic, Offset count) const {
    return Has(at, count) && file.Match(base + at, magic, count);
  }
};

template <class B>
std::optional<ByteRange> CoverOfImageHint(const B& f, const std::vector<Offset>& start,
                                          Offset recordCount) {
  const Offset r0 = start[0];
  const Offset r0End = recordCount > 1 ? start[1] : f.size;
  if (r0 < 0 || r0End > f.size || r0End <= r0) return std::nullopt;
  const RecordBytes<B> record{f, r0, r0End - r0};
  if (!record.Match(kMobiMagicOffset, "MOBI", 4)) return std::nullopt;
  const Offset firstImageRecord = record.I32(kFirstImageRecordOffset, -1);
  const Offset exth = kMobiMagicOffset + record.I32(kMobiHeaderLengthOffset, -1);
  if (firstImageRecord < 0 || exth < kMobiMagicOffset || !record.Match(exth, "EXTH", 4))
    return std::nullopt;
  const Offset count = record.I32(exth + kExthRecordCountOffset, 0);
  std::optional<Offset> hint;
  Offset at = exth + kExthFirstRecordOffset;
  for (Offset k = 0; k < count && record.Has(at, kExthRecordValueOffset); ++k) {
    const Offset type = record.I32(at, 0);
    const Offset length = record.I32(at + kExthRecordLengthOffset, 0);
    if (length < kExthRecordValueOffset || !record.Has(at, length)) break;
    if (type == kExthCoverRecord && length >= kExthRecordValueOffset + 4)
      hint = record.I32(at + kExthRecordValueOffset, -1);
    at += length;
  }
  if (!hint || *hint < 0) return std::nullopt;
  const Offset index = firstImageRecord + *hint;
  if (index <= 0 || index >= recordCount) return std::nullopt;
  const Offset s = start[index], e = start[index + 1];
  if (s < 0 || e > f.size || e <= s) return std::nullopt;
  const bool jpeg = f.Has(s, 3) && f[s] == 0xFF && f[s + 1] == 0xD8 && f[s + 2] == 0xFF;
  if (!jpeg && !IsPngStart(f, s)) return std::nullopt;
  if (!IsDecodableImage(f.View(s, e - s), static_cast<std::size_t>(e - s))) return std::nullopt;
  return ByteRange{static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)};
}

}  // namespace

std::string DecodeExthValue(const std::uint8_t* data, std::size_t n) {
  std::string text;
  if (n == 0) {
    return text;
  } else if (n == 1) {
    text = DecodeUtf8OrCp1252(data, n);
  } else if (data[0] == 0xFF && data[1] == 0xFE) {
    text = DecodeUtf16(Chars(data + 2, n - 2), false);
  } else if (data[0] == 0xFE && data[1] == 0xFF) {
    text = DecodeUtf16(Chars(data + 2, n - 2), true);
  } else if (data[1] != 0) {
    text = DecodeUtf8OrCp1252(data, n);
  } else {
    text = DecodeUtf16(Chars(data, n), false);
  }
  return std::string(TrimSpaces(text));
}

namespace {

template <class B>
std::optional<ByteRange> FindCover(const B& f) {
  if (f.size < kMinCoverFileBytes) return std::nullopt;
  const Offset fileSize = f.size;

  bool mobi = false;
  for (Offset at = 0; at <= fileSize - 4 && !mobi; at += 4) mobi = f.Match(at, "MOBI", 4);
  if (!mobi) return std::nullopt;

  Offset headerSizeHint = f.I32(kHeaderSizeHintOffset, 0);
  if (headerSizeHint < 257) headerSizeHint = 256;
  const Offset recordCount = f.U16(kPalmRecordCountOffset);
  if (recordCount == 0 || recordCount > kMaxPalmRecords) return std::nullopt;
  // start(k) for k = 0..recordCount; an entry of the table that lies beyond the file counts as
  // a start outside it, which passes over the records on both sides of it.
  std::vector<Offset> start(static_cast<std::size_t>(recordCount) + 1);
  for (Offset k = 0; k < recordCount; ++k)
    start[k] = f.I32(kPalmRecordListOffset + kPalmRecordEntryBytes * k, -1);
  start[recordCount] = fileSize;
  Offset firstRecord = f.I32(kFirstRecordHintOffset, 0);
  if (firstRecord < 0 || firstRecord > recordCount - 1) firstRecord = 0;
  Offset lastRecord = f.I32(kLastRecordHintOffset, 0);
  if (lastRecord < 1 || lastRecord > recordCount) lastRecord = recordCount - 1;

  // Record k's span when it lies within the file; the records from recordCount on have none.
  auto span = [&](Offset k, Offset& s, Offset& e) {
    if (k < 0 || k >= recordCount) return false;
    s = start[k];
    e = start[k + 1];
    return s >= 0 && e <= fileSize && e > s;
  };

  if (const auto cover = CoverOfImageHint(f, start, recordCount)) return cover;

  // The cover record named in the EXTH block that follows the header.
  if (headerSizeHint + kExthSearchFirst + 8 < fileSize) {
    Offset exth = -1;
    for (Offset at = headerSizeHint + kExthSearchFirst;
         at <= headerSizeHint + kExthSearchLast && at <= fileSize - 4; at += 4) {
      if (f.Match(at, "EXTH", 4)) {
        exth = at;
        break;
      }
    }
    const Offset count = exth >= 0 ? f.I32(exth + kExthRecordCountOffset, 0) : 0;
    if (count > 0) {
      std::optional<Offset> preferred, named;
      Offset at = exth + kExthFirstRecordOffset;
      for (Offset k = 0; k < count && at < fileSize - kExthRecordValueOffset; ++k) {
        const Offset type = f.I32(at, 0);
        const Offset length = f.I32(at + kExthRecordLengthOffset, 0);
        if (length < kExthRecordValueOffset) break;
        if (f.Has(at + kExthRecordValueOffset, 4)) {
          const Offset value = f.I32(at + kExthRecordValueOffset, 0);
          if (type == kExthPreferredCoverRecord) preferred = value;
          if (type == kExthCoverRecord) named = value;
        }
        at += length;
      }
      std::optional<Offset> index = (preferred && *preferred > 0) ? preferred : named;
      Offset s = 0, e = 0;
      if (index && *index > 0 && *index < recordCount && span(*index, s, e) &&
          e - s >= kMinNamedCoverBytes && e - s < fileSize) {
        return ByteRange{static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)};
      }
    }
  }

  // The longest complete JPEG or PNG inside the records from firstRecord to lastRecord.
  if (lastRecord >= firstRecord) {
    Candidate best;
    // The records of a sound file never overlap, so together they hold at most the file; a
    // damaged table can name the same bytes thousands of times over.
    Offset scanned = 0;
    for (Offset k = firstRecord; k <= lastRecord; ++k) {
      Offset s = 0, e = 0;
      if (!span(k, s, e) || e - s < kMinScannedRecordBytes) continue;
      scanned += e - s;
      if (scanned > 2 * fileSize) break;
      EndFinder<B> jpegEnd(f, IsJpegEnd<B>, 0xFF, 0xFF), pngEnd(f, IsPngEnd<B>, 'I', 'I');
      for (Offset j = 0; j <= (e - s) - 8; j += 2) {
        const Offset p = s + j;
        Offset imageEnd = -1;
        if (IsJpegStart(f, p)) {
          if (p + 4 <= e - 2) {
            const Offset q = jpegEnd.Find(p + 4, e - 2);
            if (q >= 0) imageEnd = q + 2;
          }
        } else if (IsPngStart(f, p)) {
          if (p + 4 <= e - 8) {
            const Offset q = pngEnd.Find(p + 4, e - 8);
            if (q >= 0) imageEnd = q + 8;
          }
        }
        if (imageEnd >= 0 && imageEnd - p > best.score) best = {p, imageEnd, imageEnd - p};
      }
    }
    if (best.score >= 0 && best.start > 0) {
      return ByteRange{static_cast<std::size_t>(best.start),
                       static_cast<std::size_t>(best.end - best.start)};
    }
  }

  // Nothing usable in the records: any image signature on a 4-byte boundary of the file.
  constexpr Offset kLookAhead = 5242880;
  Candidate best;
  EndFinder<B> anyEnd(f, IsAnyImageEnd<B>, 0xFF, 'I');
  for (Offset pos = 0; pos <= fileSize - 4; pos += 4) {
    const std::uint8_t* b = f.View(pos, 4);
    const bool jpeg =
        b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && (b[3] == 0xE0 || b[3] == 0xE1);
    if (!jpeg && !IsPngStart(f, pos)) continue;
    const Offset limit = std::min(pos + kLookAhead, fileSize - 8);
    if (pos + 4 > limit) continue;
    const Offset q = anyEnd.Find(pos + 4, limit);
    if (q < 0) continue;
    const Offset score = q - pos;
    if (score > best.score) best = {pos, IsJpegEnd(f, q) ? q + 2 : q + 8, score};
  }
  if (best.score >= 0 && best.start > 0 && best.end > best.start) {
    return ByteRange{static_cast<std::size_t>(best.start),
                     static_cast<std::size_t>(best.end - best.start)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteRange> FindKindleCover(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size > static_cast<std::size_t>(INT64_MAX / 2)) return std::nullopt;
  return FindCover(Bytes{data, static_cast<Offset>(size)});
}

namespace {

KindleReadHook gReadHook = nullptr;

// Reads the metadata and the cover of the open file through bounded preads: the file is never
// held whole, so one of gigabytes costs a window, not its size.
void ReadOpenKindle(int fd, Offset size, BookMetadata& book) {
  const FileBytes file(fd, size);
  if (gReadHook) gReadHook();
  ReadExthMetadata(file, book);
  if (!book.language.empty()) book.language = LanguageName(book.language);
  if (!book.description.empty()) book.description = CleanDescription(book.description);
  if (const auto cover = FindCover(file)) {
    file.Copy(static_cast<Offset>(cover->start), static_cast<Offset>(cover->length),
              book.coverBytes);
  }
}

}  // namespace

void SetKindleReadHookForTesting(KindleReadHook hook) { gReadHook = hook; }

void ReadKindle(const std::string& path, BookMetadata& book) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    try {
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        ReadOpenKindle(fd, static_cast<Offset>(st.st_size), book);
    } catch (const std::bad_alloc&) {
      // A file too large to hold gets the defaults below.
    } catch (const FileChanged&) {
      // Shorter than when it was opened: nothing read from it is kept.
      BookMetadata unread;
      unread.type = std::move(book.type);
      book = std::move(unread);
    }
    ::close(fd);
  }
  if (book.description.empty())
    book.description = "Kindle (MOBI/AZW3) file imported automatically.";
  if (book.genre.empty()) book.genre = "Unknown";
}

}  // namespace quillery
