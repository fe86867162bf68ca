#include "import/kindle_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "imaging/image_codec.h"
#include "import/mapped_file.h"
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

struct Bytes {
  const std::uint8_t* data;
  Offset size;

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

// ---------------------------------------------------------------------------------------------
// The file's layout. A Kindle book is a Palm database: a header with a table of record offsets,
// then the records. Record 0 holds the MOBI header, which an EXTH block of typed metadata
// records may follow; some later records hold the book's images.

// The Palm database header, at the start of the file.
constexpr Offset kHeaderSizeHintOffset = 4;  // inside the database name, yet read as a number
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
    case kExthAuthor: return &book.author;
    case kExthPublisher: return &book.publisher;
    case kExthDescription: return &book.description;
    case kExthIsbn: return &book.isbn;
    case kExthSubject: return &book.genre;
    case kExthDate: return &book.date;
    case kExthRights: return &book.rights;
    case kExthSource:
    case kExthAsin: return &book.identifier;
    case kExthTitle: return &book.title;
    case kExthLanguage: return &book.language;
    default: return nullptr;
  }
}

void ReadExthMetadata(const Bytes& file, BookMetadata& book) {
  if (file.size < 4) return;
  const std::uint8_t* hit = nullptr;
  {
    static constexpr char kMagic[] = "EXTH";
    const std::uint8_t* end = file.data + file.size;
    const std::uint8_t* found =
        std::search(file.data, end, kMagic, kMagic + 4,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (found != end) hit = found;
  }
  if (!hit) return;
  const Offset p = hit - file.data;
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
      *field = DecodeExthValue(file.data + at + kExthRecordValueOffset,
                               static_cast<std::size_t>(length - kExthRecordValueOffset));
    }
    at += length;
  }
}

// ---------------------------------------------------------------------------------------------
// Cover

bool IsJpegStart(const Bytes& f, Offset p) {
  if (!f.Has(p, 4) || f.data[p] != 0xFF || f.data[p + 1] != 0xD8 || f.data[p + 2] != 0xFF) {
    return false;
  }
  const std::uint8_t m = f.data[p + 3];
  return m == 0xE0 || m == 0xE1 || m == 0xDB || m == 0xE8 || m == 0xEE;
}

bool IsPngStart(const Bytes& f, Offset p) { return f.Match(p, "\x89PNG", 4); }

bool IsJpegEnd(const Bytes& f, Offset q) {
  return f.Has(q, 2) && f.data[q] == 0xFF && f.data[q + 1] == 0xD9;
}

bool IsPngEnd(const Bytes& f, Offset q) { return f.Match(q, "IEND", 4); }

// The first q in [from, last] at which `isEnd` holds, or -1. Callers ask with a `from` that
// never decreases, so the search resumes where it stopped: each byte is looked at once per scan,
// however many image starts a damaged record holds.
class EndFinder {
 public:
  // `leadA` and `leadB` are the first bytes of the end markers looked for.
  EndFinder(const Bytes& file, bool (*isEnd)(const Bytes&, Offset), std::uint8_t leadA,
            std::uint8_t leadB)
      : file_(file), isEnd_(isEnd), leadA_(leadA), leadB_(leadB) {}
  Offset Find(Offset from, Offset last) {
    if (from > pos_) {
      pos_ = from;
      hit_ = false;
    }
    // No end lies in [from, pos_).
    if (hit_) return pos_ <= last ? pos_ : -1;
    for (; pos_ <= last; ++pos_) {
      const std::uint8_t b = file_.data[pos_];
      if ((b == leadA_ || b == leadB_) && isEnd_(file_, pos_)) {
        hit_ = true;
        return pos_;
      }
    }
    return -1;
  }

 private:
  const Bytes& file_;
  bool (*isEnd_)(const Bytes&, Offset);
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
std::optional<ByteRange> CoverOfImageHint(const Bytes& f, const std::vector<Offset>& start,
                                          Offset recordCount) {
  const Offset r0 = start[0];
  const Offset r0End = recordCount > 1 ? start[1] : f.size;
  if (r0 < 0 || r0End > f.size || r0End <= r0) return std::nullopt;
  const Bytes record{f.data + r0, r0End - r0};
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
  const bool jpeg = f.Has(s, 3) && f.data[s] == 0xFF && f.data[s + 1] == 0xD8 && f.data[s + 2] == 0xFF;
  if (!jpeg && !IsPngStart(f, s)) return std::nullopt;
  if (!IsDecodableImage(f.data + s, static_cast<std::size_t>(e - s))) return std::nullopt;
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

std::optional<ByteRange> FindKindleCover(const std::uint8_t* data, std::size_t size) {
  if (size < static_cast<std::size_t>(kMinCoverFileBytes) || data == nullptr) return std::nullopt;
  if (size > static_cast<std::size_t>(INT64_MAX / 2)) return std::nullopt;
  const Bytes f{data, static_cast<Offset>(size)};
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
      EndFinder jpegEnd(f, IsJpegEnd, 0xFF, 0xFF), pngEnd(f, IsPngEnd, 'I', 'I');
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
  EndFinder anyEnd(
      f, [](const Bytes& b, Offset q) { return IsJpegEnd(b, q) || IsPngEnd(b, q); }, 0xFF, 'I');
  for (Offset pos = 0; pos <= fileSize - 4; pos += 4) {
    const std::uint8_t* b = f.data + pos;
    const bool jpeg = b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && (b[3] == 0xE0 || b[3] == 0xE1);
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

void ReadKindle(const std::string& path, BookMetadata& book) {
  try {
    // Mapped, not read: a file of gigabytes never needs as much memory of ours.
    const MappedFile bytes(path);
    const Bytes file{bytes.data(), static_cast<Offset>(bytes.size())};
    ReadExthMetadata(file, book);
    if (!book.language.empty()) book.language = LanguageName(book.language);
    if (!book.description.empty()) book.description = CleanDescription(book.description);
    if (const auto cover = FindKindleCover(bytes.data(), bytes.size())) {
      book.coverBytes.assign(bytes.data() + cover->start,
                             bytes.data() + cover->start + cover->length);
    }
  } catch (const std::bad_alloc&) {
    // A file too large to hold gets the defaults below.
  }
  if (book.description.empty()) book.description = "Kindle (MOBI/AZW3) file imported automatically.";
  if (book.genre.empty()) book.genre = "Unknown";
}

}  // namespace quillery
