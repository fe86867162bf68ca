#include "import/kindle_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "catalog/utf8.h"
#include "imaging/image_codec.h"
#include "import/text_normalise.h"

namespace quillery {
namespace {

struct ByteView {
  const std::uint8_t* begin = nullptr;
  std::size_t length = 0;
  const std::uint8_t* data() const { return begin; }
  std::size_t size() const { return length; }
};

// A whole file mapped read-only for as long as this lives; empty when it cannot be mapped.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        ::madvise(at, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
        view_ = {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(st.st_size)};
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (view_.begin) ::munmap(const_cast<std::uint8_t*>(view_.begin), view_.length);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ByteView view() const { return view_; }

 private:
  ByteView view_;
};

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

// `units` UTF-16 code units at p, up to the first zero unit; lone surrogates become U+FFFD.
std::string DecodeUtf16(const std::uint8_t* p, std::size_t units, bool bigEndian) {
  auto unit = [&](std::size_t k) -> std::uint32_t {
    const std::uint8_t a = p[2 * k], b = p[2 * k + 1];
    return bigEndian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  std::string out;
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = unit(k);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const std::uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

std::string TrimSpaces(std::string text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// ---------------------------------------------------------------------------------------------
// Metadata

std::string* FieldOfExthType(BookMetadata& book, Offset type) {
  switch (type) {
    case 100: return &book.author;
    case 101: return &book.publisher;
    case 103: return &book.description;
    case 104: return &book.isbn;
    case 105: return &book.genre;
    case 106: return &book.date;
    case 109: return &book.rights;
    case 112:
    case 113: return &book.identifier;
    case 503: return &book.title;
    case 524: return &book.language;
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
  if (!file.Has(p + 4, 8)) return;
  const Offset headerLength = file.I32(p + 4, 0);
  const Offset count = file.I32(p + 8, 0);
  if (headerLength <= 0 || headerLength >= file.size || count <= 0) return;

  // Each record moves the walk on by at least 8 bytes, so a lying count ends at the file's end.
  Offset at = p + 12;
  for (Offset k = 0; k < count; ++k) {
    if (!file.Has(at, 8)) break;
    const Offset type = file.I32(at, 0);
    const Offset length = file.I32(at + 4, 0);
    if (length < 8 || !file.Has(at, length)) break;
    if (std::string* field = FieldOfExthType(book, type)) {
      *field = DecodeExthValue(file.data + at + 8, static_cast<std::size_t>(length - 8));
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
                                          Offset N) {
  const Offset r0 = start[0];
  const Offset r0End = N > 1 ? start[1] : f.size;
  if (r0 < 0 || r0End > f.size || r0End <= r0) return std::nullopt;
  const Bytes record{f.data + r0, r0End - r0};
  if (!record.Match(16, "MOBI", 4)) return std::nullopt;
  const Offset firstImage = record.I32(108, -1);
  const Offset exth = 16 + record.I32(20, -1);
  if (firstImage < 0 || exth < 16 || !record.Match(exth, "EXTH", 4)) return std::nullopt;
  const Offset count = record.I32(exth + 8, 0);
  std::optional<Offset> hint;
  Offset at = exth + 12;
  for (Offset k = 0; k < count && record.Has(at, 8); ++k) {
    const Offset type = record.I32(at, 0);
    const Offset length = record.I32(at + 4, 0);
    if (length < 8 || !record.Has(at, length)) break;
    if (type == 201 && length >= 12) hint = record.I32(at + 8, -1);
    at += length;
  }
  if (!hint || *hint < 0) return std::nullopt;
  const Offset index = firstImage + *hint;
  if (index <= 0 || index >= N) return std::nullopt;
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
    text = DecodeUtf16(data + 2, (n - 2) / 2, false);
  } else if (data[0] == 0xFE && data[1] == 0xFF) {
    text = DecodeUtf16(data + 2, (n - 2) / 2, true);
  } else if (data[1] != 0) {
    text = DecodeUtf8OrCp1252(data, n);
  } else {
    text = DecodeUtf16(data, n / 2, false);
  }
  return TrimSpaces(std::move(text));
}

std::optional<ByteRange> FindKindleCover(const std::uint8_t* data, std::size_t size) {
  if (size <= 1023 || data == nullptr) return std::nullopt;
  if (size > static_cast<std::size_t>(INT64_MAX / 2)) return std::nullopt;
  const Bytes f{data, static_cast<Offset>(size)};
  const Offset S = f.size;

  bool mobi = false;
  for (Offset at = 0; at <= S - 4 && !mobi; at += 4) mobi = f.Match(at, "MOBI", 4);
  if (!mobi) return std::nullopt;

  Offset G = f.I32(4, 0);
  if (G < 257) G = 256;
  const Offset N = f.U16(76);
  if (N == 0 || N > 8192) return std::nullopt;
  // start(k) for k = 0..N; an entry of the table that lies beyond the file counts as a start
  // outside it, which passes over the records on both sides of it.
  std::vector<Offset> start(static_cast<std::size_t>(N) + 1);
  for (Offset k = 0; k < N; ++k) start[k] = f.I32(78 + 8 * k, -1);
  start[N] = S;
  Offset F = f.I32(224, 0);
  if (F < 0 || F > N - 1) F = 0;
  Offset T = f.I32(228, 0);
  if (T < 1 || T > N) T = N - 1;

  // Record k's span when it lies within the file; record N and beyond have none.
  auto span = [&](Offset k, Offset& s, Offset& e) {
    if (k < 0 || k >= N) return false;
    s = start[k];
    e = start[k + 1];
    return s >= 0 && e <= S && e > s;
  };

  if (const auto cover = CoverOfImageHint(f, start, N)) return cover;

  // The cover record named in the EXTH block that follows the header.
  if (G + 24 < S) {
    Offset E = -1;
    for (Offset at = G + 16; at <= G + 528 && at <= S - 4; at += 4) {
      if (f.Match(at, "EXTH", 4)) {
        E = at;
        break;
      }
    }
    const Offset count = E >= 0 ? f.I32(E + 8, 0) : 0;
    if (count > 0) {
      std::optional<Offset> cover203, cover201;
      Offset at = E + 12;
      for (Offset k = 0; k < count && at < S - 8; ++k) {
        const Offset type = f.I32(at, 0);
        const Offset length = f.I32(at + 4, 0);
        if (length < 8) break;
        if (f.Has(at + 8, 4)) {
          if (type == 203) cover203 = f.I32(at + 8, 0);
          if (type == 201) cover201 = f.I32(at + 8, 0);
        }
        at += length;
      }
      std::optional<Offset> index = (cover203 && *cover203 > 0) ? cover203 : cover201;
      Offset s = 0, e = 0;
      if (index && *index > 0 && *index < N && span(*index, s, e) && e - s >= 1025 && e - s < S) {
        return ByteRange{static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)};
      }
    }
  }

  // The longest complete JPEG or PNG inside the records from F to T.
  if (T >= F) {
    Candidate best;
    // The records of a sound file never overlap, so together they hold at most the file; a
    // damaged table can name the same bytes thousands of times over.
    Offset scanned = 0;
    for (Offset k = F; k <= T; ++k) {
      Offset s = 0, e = 0;
      if (!span(k, s, e) || e - s < 512) continue;
      scanned += e - s;
      if (scanned > 2 * S) break;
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
  for (Offset pos = 0; pos <= S - 4; pos += 4) {
    const std::uint8_t* b = f.data + pos;
    const bool jpeg = b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && (b[3] == 0xE0 || b[3] == 0xE1);
    if (!jpeg && !IsPngStart(f, pos)) continue;
    const Offset limit = std::min(pos + kLookAhead, S - 8);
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
    // Mapped, not read: only the pages the reader touches are brought in, and the kernel can
    // drop them again, so a file of gigabytes never needs as much memory of ours.
    const MappedFile mapped(path);
    const ByteView bytes = mapped.view();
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
