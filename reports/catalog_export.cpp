// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_export.h"

#include "reports/output_file.h"
#include "text/ascii.h"
#include "text/date.h"
#include "text/letter_case.h"
#include "text/number.h"
#include "text/utf8.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>
#include <optional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace quillery {

namespace {

// Pads to two digits, so 7 gives "07"; digits above the tens are dropped.
void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + (value / 10) % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

// tm_mon counts from 0 and tm_year from 1900, hence the additions. 5 March 2024, 14:07:09 gives
// "03052024_140709" for en_US and "05032024_140709" for fr_FR.
std::string ExportDateStamp(std::string_view localeIdentifier, const std::tm& t) {
  const bool monthFirst = localeIdentifier == "en_US" || localeIdentifier == "en_CA";
  std::string out;
  AppendTwoDigits(out, monthFirst ? t.tm_mon + 1 : t.tm_mday);
  AppendTwoDigits(out, monthFirst ? t.tm_mday : t.tm_mon + 1);
  char year[16];
  std::snprintf(year, sizeof year, "%04d", t.tm_year + 1900);
  out += year;
  out += '_';
  AppendTwoDigits(out, t.tm_hour);
  AppendTwoDigits(out, t.tm_min);
  AppendTwoDigits(out, t.tm_sec);
  return out;
}

std::string CurrentLocaleIdentifier() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the next one is tried.
    if (!value || !*value) continue;
    std::string id(value);
    // Cuts the encoding and modifier: "de_DE.UTF-8" becomes "de_DE". Without this "en_US.UTF-8"
    // would miss the exact comparison in ExportDateStamp.
    id = id.substr(0, id.find_first_of(".@"));
    return id;
  }
  return {};
}

std::string ExportDateStamp() { return ExportDateStamp(CurrentLocaleIdentifier(), LocalNow()); }

std::string PathExtension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A leading dot marks a hidden file, not an extension: "/home/.books" has none.
  if (dot == 0 || path[dot - 1] == '/' || path[dot - 1] == '\\') return {};
  const std::string_view after = path.substr(dot + 1);
  // The last dot may belong to a folder, as in "v1.2/books", or to a phrase, as in "Vol. 2 list";
  // neither is an extension.
  if (after.find_first_of(" /") != std::string_view::npos) return {};
  return std::string(after);
}

std::string WithExtension(std::string path, std::string_view extension) {
  if (AsciiLower(PathExtension(path)) != extension) {
    path += '.';
    path += extension;
  }
  return path;
}

namespace {

// Appends one CSV field: "\r" removed, quotes doubled, enclosed in quotes when it holds a comma, a
// quote or a line feed.
void AppendCsvValue(std::string& out, std::string_view value) {
  // Most values hold none of the four bytes that need care: they are written as they are.
  const auto holds = [value](char c) {
    return std::memchr(value.data(), c, value.size()) != nullptr;
  };
  const bool quote = holds(',') || holds('"') || holds('\n');
  if (!quote && !holds('\r')) {
    out += value;
    return;
  }
  if (quote) out += '"';
  for (const char c : value) {
    if (c == '\r') continue;
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
}

}  // namespace

std::string CsvEncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  AppendCsvValue(out, value);
  return out;
}

namespace {

void AppendCsvLine(std::string& line, const ExportRow& row) {
  for (std::size_t i = 0; i < row.text.size(); ++i) {
    if (i > 0) line += ',';
    AppendCsvValue(line, i == 1 ? UpperCase(row.text[i]) : row.text[i]);
  }
  line += '\n';
}

}  // namespace

std::string CsvLine(const ExportRow& row) {
  std::size_t size = row.text.size() + 1;
  for (const std::string& value : row.text) size += value.size() + 2;
  std::string line;
  line.reserve(size);
  AppendCsvLine(line, row);
  return line;
}

std::string WriteCsv(const std::vector<ExportRow>& rows) {
  std::string out = std::string(kByteOrderMark) + kCsvHeader + "\n";
  for (const ExportRow& row : rows) out += CsvLine(row);
  return out;
}

namespace {

// Whether the byte is written as an escape in a JSON string.
bool JsonEscaped(char c) {
  return c == '\\' || c == '"' || c == '/' || static_cast<unsigned char>(c) < 0x20;
}

void AppendJsonEscaped(std::string& out, std::string_view value) {
  // Bytes that are not UTF-8 (a file name from another system, a title another program stored)
  // would make the whole file unreadable as JSON; each becomes U+FFFD, as the window shows it.
  std::string mended;
  std::string_view text = value;
  if (!IsValidUtf8(value)) text = mended = MendUtf8(value);
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!JsonEscaped(c)) continue;
    out.append(text, done, i - done);  // the run of bytes written as they are
    done = i + 1;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '/':
        out += "\\/";
        break;
      default: {
        // Any other control character (titles read from MOBI and PDF files hold some) must be
        // escaped too, or the file is not JSON.
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
      }
    }
  }
  out.append(text, done, text.size() - done);
}

void AppendJsonString(std::string& out, std::string_view value) {
  out += '"';
  AppendJsonEscaped(out, value);
  out += '"';
}

// One record, as JsonRecord gives it, at the end of `out`.
void AppendJsonRecord(std::string& out, const ExportRow& row) {
  out += "  {\n";
  for (std::size_t i = 0; i < kExportColumns.size(); ++i) {
    out += "    \"";
    out += kExportColumns[i];
    out += "\": ";
    switch (i) {
      case 0:
        out += Decimal(row.id);
        break;
      case 1:
        AppendJsonString(out, UpperCase(row.text[i]));
        break;
      case 13:
        out += Decimal(row.number);
        break;
      case 14:
        out += Decimal(row.count);
        break;
      case 15:
        out += Decimal(row.rating);
        break;
      case 16:
        out += TwoDecimals(row.cost);
        break;
      default:
        AppendJsonString(out, row.text[i]);
        break;
    }
    out += i + 1 < kExportColumns.size() ? ",\n" : "\n";
  }
  out += "  }";
}

}  // namespace

std::string JsonEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendJsonEscaped(out, value);
  return out;
}

std::string JsonRecord(const ExportRow& row) {
  std::string out;
  AppendJsonRecord(out, row);
  return out;
}

std::string WriteJson(const std::vector<ExportRow>& rows) {
  std::string out = std::string(kByteOrderMark) + "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ",\n";
    out += JsonRecord(rows[i]);
    out += '\n';
  }
  out += "]\n";
  return out;
}

// Column positions follow kExportQuery. Call it only after nextRow has returned true.
ExportRow ReadExportRow(CatalogDatabase& db) {
  ExportRow row;
  for (int i = 0; i < static_cast<int>(row.text.size()); ++i) row.text[i] = db.columnText(i);
  // SQLite integers are 64-bit; a 32-bit read would turn 4294967297 into 1.
  row.id = db.columnInteger64(0);
  row.number = db.columnInteger64(13);
  row.count = db.columnInteger64(14);
  row.rating = db.columnInteger64(15);
  row.cost = db.columnReal(16);
  return row;
}

namespace {

// The same reads in the same order as ReadExportRow(CatalogDatabase&): reading a number's text
// first leaves the number as it was, and a text read as a number gives what the plain
// statement's row gives. The row's strings keep their room from one row to the next.
void ReadExportRowInto(sqlite3_stmt* statement, ExportRow& row) {
  // Each column's value is taken once and read through the value itself: every call on the
  // statement takes its connection's lock, and a row is 18 columns. This is sound because the
  // export's connection serves this thread alone while the row is read (what the value reads do
  // to the value, a number given its text, is what the statement's column reads do).
  std::array<sqlite3_value*, 18> values{};
  for (int i = 0; i < static_cast<int>(row.text.size()); ++i) {
    sqlite3_value* value = values[i] = sqlite3_column_value(statement, i);
    // An integer's text is its decimal digits, as SQLite would make them; made here for the
    // integer columns, without asking SQLite to convert the value (its slowest part of a row).
    const bool integerColumn = i == 0 || (i >= 13 && i <= 15);
    if (integerColumn && sqlite3_value_type(value) == SQLITE_INTEGER) {
      row.text[i] = Decimal(sqlite3_value_int64(value));
      continue;
    }
    const unsigned char* text = sqlite3_value_text(value);
    if (text) {
      row.text[i].assign(reinterpret_cast<const char*>(text),
                         static_cast<std::size_t>(sqlite3_value_bytes(value)));
    } else {
      row.text[i].clear();
    }
  }
  row.id = sqlite3_value_int64(values[0]);
  row.number = sqlite3_value_int64(values[13]);
  row.count = sqlite3_value_int64(values[14]);
  row.rating = sqlite3_value_int64(values[15]);
  row.cost = sqlite3_value_double(values[16]);
}

}  // namespace

ExportRow ReadExportRow(sqlite3_stmt* statement) {
  // The same reads in the same order as ReadExportRowInto's, each through the statement.
  ExportRow row;
  for (int i = 0; i < static_cast<int>(row.text.size()); ++i) {
    const unsigned char* text = sqlite3_column_text(statement, i);
    if (text) {
      row.text[i].assign(reinterpret_cast<const char*>(text),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
    }
  }
  row.id = sqlite3_column_int64(statement, 0);
  row.number = sqlite3_column_int64(statement, 13);
  row.count = sqlite3_column_int64(statement, 14);
  row.rating = sqlite3_column_int64(statement, 15);
  row.cost = sqlite3_column_double(statement, 16);
  return row;
}

namespace {

// The export reads through a read-only connection of its own, whose sorts spill to temporary
// files beyond a small cache, so memory stays bounded whatever the catalogue's size. It asks for
// the order and for the rows separately: sorting every whole row by title costs far more than
// sorting the titles alone and putting the rows in place afterwards.
//
// The order: each book's id, by title, ties by id. The plain statement's scan of the table meets
// ties in rowid order, so this is exactly its order. The records sorted are short (a title and an
// id); the title index holds just these where the file has it.
constexpr const char* kExportOrderByTitleIndex =
    "SELECT id FROM books INDEXED BY idx_books_title ORDER BY title COLLATE NOCASE ASC, id ASC;";
constexpr const char* kExportOrderByListIndex =
    "SELECT id FROM books INDEXED BY idx_books_list ORDER BY title COLLATE NOCASE ASC, id ASC;";
// The rows, in id order. Every column but the description comes from the listing index: the
// thumbnail sits in the middle of each row, and the columns stored after it (rights, language,
// genre, ...) would otherwise be reached only by walking the thumbnail's overflow pages, which
// is most of the file. The index is scanned in id order and each description read by rowid, in
// ascending order too, so the file is read front to back; the index holds the very values of the
// table, so every row is the same. CROSS JOIN keeps that loop order whatever the statistics say.
constexpr const char* kExportRowsQuery =
    "SELECT l.id, l.type, l.title, l.author, l.publisher, l.genre, l.language, l.identifier, "
    "l.isbn, b.description, l.rights, l.date, l.copyright, l.number, l.count, l.rating, l.cost, "
    "l.currency FROM books AS l INDEXED BY idx_books_list CROSS JOIN books AS b "
    "ON b.rowid = l.id ORDER BY l.id ASC;";
// The same rows sorted whole by SQLite: where the two statements above cannot serve.
constexpr const char* kExportListedQuery =
    "SELECT l.id, l.type, l.title, l.author, l.publisher, l.genre, l.language, l.identifier, "
    "l.isbn, b.description, l.rights, l.date, l.copyright, l.number, l.count, l.rating, l.cost, "
    "l.currency FROM books AS l INDEXED BY idx_books_list CROSS JOIN books AS b "
    "ON b.rowid = l.id ORDER BY l.title COLLATE NOCASE ASC, l.id ASC;";
// Without the listing index (it is only ever an aid): the plain statement, ties made explicit.
constexpr const char* kExportTableQuery =
    "SELECT id, type, title, author, publisher, genre, language, identifier, isbn, description, "
    "rights, date, copyright, number, count, rating, cost, currency FROM books ORDER BY title "
    "COLLATE NOCASE ASC, rowid ASC;";
constexpr const char* kExportCountQuery = "SELECT count(*) FROM books;";

// Whether `id` is the table's rowid, so that the listing index can be searched by it.
bool IdIsRowid(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  bool alias = false;
  if (sqlite3_prepare_v2(db, "SELECT type, pk FROM pragma_table_info('books') WHERE name = 'id';",
                         -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* type = sqlite3_column_text(statement, 0);
    alias = type && AsciiLower(reinterpret_cast<const char*>(type)) == "integer" &&
            sqlite3_column_int(statement, 1) == 1;
  }
  sqlite3_finalize(statement);
  return alias;
}

// Whether the index `name` holds the one column `column` (besides the rowid): another program may
// have replaced ours with one of another definition, which would serve the order only slowly.
bool IndexIsOn(sqlite3* db, const char* name, const char* column) {
  sqlite3_stmt* statement = nullptr;
  int columns = 0;
  bool same = true;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_index_info(?1);", -1, &statement,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      ++columns;
      same = same && text && AsciiLower(reinterpret_cast<const char*>(text)) == column;
    }
  }
  sqlite3_finalize(statement);
  return columns == 1 && same;
}

class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Prepared() { sqlite3_finalize(stmt_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One record's bytes as the file holds it, without what separates it from the one before.
void AppendRecord(std::string& out, const ExportRow& row, ExportFormat format) {
  if (format == ExportFormat::Csv) {
    AppendCsvLine(out, row);
  } else {
    AppendJsonRecord(out, row);
    out += '\n';
  }
}

// How the records are put into the file (or handed on), one at a time.
class RecordWriter {
 public:
  using Write = std::function<bool(std::string_view)>;
  RecordWriter(Write write, ExportFormat format) : write_(std::move(write)), format_(format) {
    Put(std::string(kByteOrderMark) +
        (format == ExportFormat::Csv ? std::string(kCsvHeader) + "\n" : std::string("[\n")));
  }
  void Add(const ExportRow& row) {
    std::string record;
    AppendRecord(record, row, format_);
    AddRecord(record);
  }
  // A record made by AppendRecord.
  void AddRecord(std::string_view record) {
    if (format_ == ExportFormat::Json && !first_) Put(",\n");
    first_ = false;
    Put(record);
  }
  void End() {
    if (format_ == ExportFormat::Json) Put("]\n");
  }
  bool Written() const { return written_; }

 private:
  void Put(std::string_view bytes) { written_ = written_ && write_(bytes); }
  Write write_;
  ExportFormat format_;
  bool first_ = true;
  bool written_ = true;
};

// The temporary folder of SQLite's own sorts, which the export's sort used before.
std::vector<std::string> TemporaryFolders() {
  std::vector<std::string> folders;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) folders.emplace_back(value);
  }
  for (const char* folder : {"/var/tmp", "/usr/tmp", "/tmp"}) folders.emplace_back(folder);
  return folders;
}

// A file of no name in the temporary folder: it is gone when closed, or when the process ends.
int OpenAnonymousFile(int& error) {
  error = ENOENT;
  for (const std::string& folder : TemporaryFolders()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
#ifdef O_TMPFILE
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = folder + "/quillery-export-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    error = errno;
  }
  return -1;
}

// The formatted records between their reading, in id order, and their writing, in title order:
// each has its rank in the title order. Up to `batchBytes` they wait in memory; beyond, each
// full batch is sorted by rank and goes to a temporary file as a run, and the runs are merged
// by rank at the end, so memory stays bounded whatever the catalogue's size.
class RankedRecords {
 public:
  RankedRecords(ExportFormat format, std::size_t batchBytes)
      : format_(format), batchBytes_(std::max<std::size_t>(batchBytes, 1)) {}
  ~RankedRecords() {
    if (fd_ >= 0) ::close(fd_);
  }
  RankedRecords(const RankedRecords&) = delete;
  RankedRecords& operator=(const RankedRecords&) = delete;

  bool Add(std::uint32_t rank, const ExportRow& row) {
    // Kept from the first record on, so that the batch does not grow past its size by doubling.
    if (arena_.capacity() < batchBytes_) arena_.reserve(batchBytes_ + (64u << 10));
    const std::size_t start = arena_.size();
    AppendRecord(arena_, row, format_);
    pieces_.push_back({rank, start, arena_.size() - start});
    return arena_.size() < batchBytes_ || Spill();
  }

  // Every record to `writer` in rank order; `step` after each, false from it stops.
  bool WriteInOrder(RecordWriter& writer, const std::function<bool()>& step) {
    if (runs_.empty()) {
      SortPieces();
      for (const Piece& p : pieces_) {
        writer.AddRecord(std::string_view(arena_).substr(p.offset, p.size));
        if (!step()) return true;
      }
      return true;
    }
    if (!Spill()) return false;
    std::string().swap(arena_);
    std::vector<Piece>().swap(pieces_);
    return Merge(writer, step);
  }

  // errno of a failed write or read of the temporary file; 0 while none failed.
  int Error() const { return error_; }

 private:
  struct Piece {
    std::uint32_t rank;
    std::size_t offset;
    std::size_t size;
  };
  struct Run {
    std::uint64_t offset;
    std::uint64_t size;
  };
  static constexpr std::size_t kHeaderBytes = sizeof(std::uint32_t) + sizeof(std::uint64_t);
  // The merge's read buffers together, shared among the runs.
  static constexpr std::size_t kMergeBytes = 16u << 20;

  void SortPieces() {
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return a.rank < b.rank; });
  }

  bool Fail(int error) {
    if (error_ == 0) error_ = error ? error : EIO;
    return false;
  }

  bool WriteOut(const std::string& bytes) {
    if (!WriteAll(fd_, bytes.data(), bytes.size())) return Fail(errno);
    end_ += bytes.size();
    return true;
  }

  // The batch in memory, sorted, to the end of the temporary file as one run.
  bool Spill() {
    if (error_ != 0) return false;
    if (fd_ < 0) {
      int error = 0;
      fd_ = OpenAnonymousFile(error);
      if (fd_ < 0) return Fail(error);
    }
    SortPieces();
    const std::uint64_t start = end_;
    std::string out;
    out.reserve(1u << 20);
    for (const Piece& p : pieces_) {
      const std::uint64_t size = p.size;
      char header[kHeaderBytes];
      std::memcpy(header, &p.rank, sizeof p.rank);
      std::memcpy(header + sizeof p.rank, &size, sizeof size);
      out.append(header, kHeaderBytes);
      out.append(arena_, p.offset, p.size);
      if (out.size() >= (1u << 20)) {
        if (!WriteOut(out)) return false;
        out.clear();
      }
    }
    if (!WriteOut(out)) return false;
    runs_.push_back({start, end_ - start});
    arena_.clear();
    pieces_.clear();
    return true;
  }

  // One run read front to back through a buffer of its own.
  struct RunReader {
    int fd = -1;
    std::uint64_t next = 0;  // the file's offset of what the buffer does not hold yet
    std::uint64_t end = 0;
    std::size_t chunk = 0;
    std::string buffer;
    std::size_t at = 0;
    std::uint32_t rank = 0;
    std::string_view record;

    // `n` bytes from `at` in the buffer; false at the run's end or a failed read (errno).
    bool Want(std::size_t n) {
      if (buffer.size() - at >= n) return true;
      buffer.erase(0, at);
      at = 0;
      const std::uint64_t left = end - next;
      const std::size_t missing = n - buffer.size();
      if (left < missing) {
        errno = EIO;  // the run is shorter than its records say
        return false;
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max(missing, chunk)));
      const std::size_t had = buffer.size();
      buffer.resize(had + take);
      std::size_t got = 0;
      while (got < take) {
        const ssize_t r = ::pread(fd, buffer.data() + had + got, take - got,
                                  static_cast<off_t>(next + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          if (r == 0) errno = EIO;
          return false;
        }
        got += static_cast<std::size_t>(r);
      }
      next += take;
      return true;
    }
    bool Done() const { return next == end && at == buffer.size(); }
    // The next record into `rank` and `record`.
    bool Read() {
      if (!Want(kHeaderBytes)) return false;
      std::uint64_t size = 0;
      std::memcpy(&rank, buffer.data() + at, sizeof rank);
      std::memcpy(&size, buffer.data() + at + sizeof rank, sizeof size);
      at += kHeaderBytes;
      if (!Want(static_cast<std::size_t>(size))) return false;
      record = std::string_view(buffer).substr(at, static_cast<std::size_t>(size));
      at += static_cast<std::size_t>(size);
      return true;
    }
  };

  bool Merge(RecordWriter& writer, const std::function<bool()>& step) {
    std::vector<RunReader> readers(runs_.size());
    const std::size_t chunk =
        std::clamp<std::size_t>(kMergeBytes / runs_.size(), 16u << 10, 1u << 20);
    using Head = std::pair<std::uint32_t, std::size_t>;  // rank, run
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      RunReader& r = readers[i];
      r.fd = fd_;
      r.next = runs_[i].offset;
      r.end = runs_[i].offset + runs_[i].size;
      r.chunk = chunk;
      if (r.Done()) continue;
      if (!r.Read()) return Fail(errno);
      heads.push({r.rank, i});
    }
    while (!heads.empty()) {
      const std::size_t i = heads.top().second;
      heads.pop();
      RunReader& r = readers[i];
      writer.AddRecord(r.record);
      if (!step()) return true;
      if (r.Done()) continue;
      if (!r.Read()) return Fail(errno);
      heads.push({r.rank, i});
    }
    return true;
  }

  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t w = ::write(fd, data, size);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      data += w;
      size -= static_cast<std::size_t>(w);
    }
    return true;
  }

  ExportFormat format_;
  std::size_t batchBytes_;
  std::string arena_;
  std::vector<Piece> pieces_;
  std::vector<Run> runs_;
  int fd_ = -1;
  std::uint64_t end_ = 0;
  int error_ = 0;
};

// Formats the rows that the reading thread hands over, a batch at a time, so that SQLite's
// stepping and the formatting (and the writes of the temporary file) overlap on two CPUs.
class FormattingThread {
 public:
  struct Batch {
    std::vector<ExportRow> rows = std::vector<ExportRow>(kRows);
    std::vector<std::uint32_t> ranks = std::vector<std::uint32_t>(kRows);
    std::size_t size = 0;
  };

  explicit FormattingThread(RankedRecords& records)
      : records_(records), thread_([this] { Run(); }) {
    for (Batch& b : batches_) empty_.push_back(&b);
  }
  ~FormattingThread() { Close(); }
  FormattingThread(const FormattingThread&) = delete;
  FormattingThread& operator=(const FormattingThread&) = delete;

  // An empty batch to fill, once the thread has one free.
  Batch* Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !empty_.empty(); });
    Batch* b = empty_.back();
    empty_.pop_back();
    b->size = 0;
    return b;
  }
  // A filled batch (possibly with no rows), to be formatted.
  void Give(Batch* b) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(b);
    }
    changed_.notify_all();
  }
  // Formats what was given, then ends the thread.
  void Close() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Whether a record could not be kept (the temporary file): the rest are dropped.
  bool Failed() const { return failed_.load(); }

 private:
  static constexpr std::size_t kRows = 256;

  void Run() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || closing_; });
        if (full_.empty()) return;
        b = full_.front();
        full_.pop_front();
      }
      for (std::size_t i = 0; i < b->size && !failed_.load(); ++i) {
        if (!records_.Add(b->ranks[i], b->rows[i])) failed_.store(true);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        empty_.push_back(b);
      }
      changed_.notify_all();
    }
  }

  RankedRecords& records_;
  std::array<Batch, 4> batches_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch*> empty_;      // under mutex_
  std::deque<Batch*> full_;        // under mutex_
  bool closing_ = false;           // under mutex_
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: it starts once everything above is made
};

// Hands the file's bytes to a thread of their own in large pieces, so that putting the records
// in order and writing them (the copy into the file, the disk's work) overlap on two CPUs.
class WritingThread {
 public:
  using Write = std::function<bool(std::string_view)>;
  explicit WritingThread(Write write) : write_(std::move(write)), thread_([this] { Run(); }) {}
  ~WritingThread() { Close(); }
  WritingThread(const WritingThread&) = delete;
  WritingThread& operator=(const WritingThread&) = delete;

  Write Writer() {
    return [this](std::string_view bytes) { return Put(bytes); };
  }
  // Writes what is left and ends the thread; false when any write failed.
  bool Close() {
    if (thread_.joinable()) {
      if (!filling_.empty()) Hand();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return !failed_.load();
  }

 private:
  static constexpr std::size_t kPieceBytes = 1u << 20;

  bool Put(std::string_view bytes) {
    if (failed_.load()) return false;
    filling_.append(bytes);
    if (filling_.size() >= kPieceBytes) Hand();
    return !failed_.load();
  }
  // The piece being filled goes to the thread, once it has taken the one before.
  void Hand() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !pending_; });
      ready_.swap(filling_);
      pending_ = true;
    }
    changed_.notify_all();
    filling_.clear();
  }
  void Run() {
    std::string piece;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_ || closing_; });
        if (!pending_) return;
        piece.swap(ready_);
        pending_ = false;
      }
      changed_.notify_all();
      if (!failed_.load() && !write_(piece)) failed_.store(true);
      piece.clear();
    }
  }

  Write write_;
  std::string filling_;  // the caller's
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string ready_;     // under mutex_
  bool pending_ = false;  // under mutex_
  bool closing_ = false;  // under mutex_
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: it starts once everything above is made
};

// Where the bytes go: the checked file at the chosen path, or the caller's writer.
struct Destination {
  OutputFile* file = nullptr;
  const RecordWriter::Write* write = nullptr;
  std::string path;  // the file's path, for its messages
  RecordWriter::Write Writer() const {
    if (write) return *write;
    OutputFile* f = file;
    return [f](std::string_view bytes) { return f->Write(bytes); };
  }
};

void RefuseFile(ExportResult& result, const OutputFile& file) {
  result.status = ExportStatus::FileError;
  result.message =
      "Could not create file: " + result.path + "\n" + OutputRefusalReason(file.refusal());
}

void End(ExportResult& result, const std::string& stepError, bool written, const Destination& to) {
  // A step that fails part-way leaves its message; the file would otherwise look complete.
  if (!stepError.empty()) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + stepError + "\n";
  } else if (!to.file) {
    if (!written) result.status = ExportStatus::FileError;
  } else if (!written || !to.file->Commit()) {
    // A full disk must not end in "Export Complete!"; what was there before stays as it was.
    result.status = ExportStatus::FileError;
    result.message = "Could not create file: " + result.path + "\n";
  }
}

// The plain statement on the catalogue's own connection: for a file that cannot be opened a
// second time.
void ExportThroughCatalogue(CatalogDatabase& db, ExportFormat format, Destination to,
                            ExportResult& result) {
  if (!db.query(kExportQuery)) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + db.lastError() + "\n";
    return;
  }
  if (to.file && !to.file->Open(db.path(), result.path, kExportTempPrefix)) {
    db.finishQuery();
    RefuseFile(result, *to.file);
    return;
  }
  RecordWriter writer(to.Writer(), format);
  while (writer.Written() && db.nextRow()) writer.Add(ReadExportRow(db));
  writer.End();
  const std::string stepError = db.lastError();
  db.finishQuery();
  End(result, stepError, writer.Written(), to);
}

// What the reader's two ways of exporting share: the job, the failures met, the stop.
struct ReaderExport {
  CatalogDatabase& db;
  sqlite3* reader;
  ExportFormat format;
  JobProgress* job;
  const Destination& to;
  ExportResult& result;
  std::string stepError;

  bool Cancelled() const { return job && job->Cancelled(); }
  void Fail(int rc) {
    if (Cancelled()) return;
    stepError = sqlite3_errmsg(reader);
    if (stepError.empty() || rc == SQLITE_OK) stepError = sqlite3_errstr(rc);
    // Damage met here is the catalogue's: the window (or the command line) says so.
    db.noteReaderFailure(rc, stepError);
  }
  // The end of the file, or of a stopped job: the temporary file goes, and whatever was under
  // the name stays. `background`: the thread that writes the writer's bytes, if any.
  void Finish(RecordWriter* writer, WritingThread* background = nullptr) {
    if (Cancelled()) {
      result.status = ExportStatus::Cancelled;
      return;
    }
    if (writer && stepError.empty()) writer->End();
    bool written = !writer || writer->Written();
    if (background) written = background->Close() && written;
    End(result, stepError, written, to);
  }
};

// Every row sorted whole by SQLite, streamed in that order.
void ExportSortedRows(ReaderExport& e, sqlite3_stmt* rows) {
  if (e.job) {
    Prepared count(e.reader, kExportCountQuery);
    if (count.get() && sqlite3_step(count.get()) == SQLITE_ROW) {
      e.job->SetTotal(sqlite3_column_int64(count.get(), 0));
    }
  }
  RecordWriter writer(e.to.Writer(), e.format);
  ExportRow row;
  int rc = SQLITE_DONE;
  while (writer.Written() && !e.Cancelled() && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    ReadExportRowInto(rows, row);
    writer.Add(row);
    if (e.job) e.job->Advance();
  }
  if (writer.Written() && !e.Cancelled() && rc != SQLITE_DONE) e.Fail(rc);
  e.Finish(&writer);
}

enum class Ranked { Done, Unsuited };

// The order first (ids sorted by title), then the rows in id order, each formatted once and put
// at its rank. Unsuited when the two statements disagree about the books (an index that does not
// match the table): nothing has been written then.
Ranked ExportRankedRows(ReaderExport& e, sqlite3_stmt* order, sqlite3_stmt* rows) {
  std::vector<std::int64_t> ids;
  int rc = SQLITE_DONE;
  while (!e.Cancelled() && (rc = sqlite3_step(order)) == SQLITE_ROW)
    ids.push_back(sqlite3_column_int64(order, 0));
  if (e.Cancelled() || rc != SQLITE_DONE) {
    e.Fail(rc);
    e.Finish(nullptr);
    return Ranked::Done;
  }
  if (ids.size() > std::numeric_limits<std::uint32_t>::max()) return Ranked::Unsuited;
  const std::size_t count = ids.size();
  if (e.job) e.job->SetTotal(static_cast<std::int64_t>(count));
  // rankOf[k]: the rank in the title order of the k-th book in id order.
  std::vector<std::uint32_t> rankOf(count);
  for (std::size_t i = 0; i < count; ++i) rankOf[i] = static_cast<std::uint32_t>(i);
  std::sort(rankOf.begin(), rankOf.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });

  // The progress counts each book twice, read and then written, as half a step each time.
  std::int64_t halves = 0;
  auto step = [&e, &halves] {
    if (e.job && ++halves % 2 == 0) e.job->Advance();
    return !e.Cancelled();
  };
  RankedRecords records(e.format, ExportBatchBytes());
  std::optional<FormattingThread> helper;
  if (CatalogueReader::SortHelpers() > 1) helper.emplace(records);
  FormattingThread::Batch* batch = helper ? helper->Take() : nullptr;
  ExportRow row;
  std::size_t k = 0;
  bool unsuited = false;
  while (!e.Cancelled() && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    if (k >= count || ids[rankOf[k]] != sqlite3_column_int64(rows, 0)) {
      unsuited = true;
      break;
    }
    if (helper) {
      if (helper->Failed()) break;
      if (batch->size == batch->rows.size()) {
        helper->Give(batch);
        batch = helper->Take();
      }
      ReadExportRowInto(rows, batch->rows[batch->size]);
      batch->ranks[batch->size++] = rankOf[k];
    } else {
      ReadExportRowInto(rows, row);
      if (!records.Add(rankOf[k], row)) break;
    }
    ++k;
    step();
  }
  if (helper) {
    helper->Give(batch);
    helper->Close();
  }
  if (unsuited) return Ranked::Unsuited;
  if (records.Error() == 0 && !e.Cancelled()) {
    if (rc != SQLITE_DONE) {
      e.Fail(rc);
      e.Finish(nullptr);
      return Ranked::Done;
    }
    if (k != count) return Ranked::Unsuited;
  }
  std::optional<WritingThread> background;
  std::optional<RecordWriter> writer;
  if (records.Error() == 0 && !e.Cancelled()) {
    if (CatalogueReader::SortHelpers() > 1) background.emplace(e.to.Writer());
    writer.emplace(background ? background->Writer() : e.to.Writer(), e.format);
    records.WriteInOrder(*writer, [&] { return step() && writer->Written(); });
  }
  if (records.Error() != 0 && !e.Cancelled()) {
    // The temporary file's space ran out, as SQLite's own sort would have said it.
    e.stepError = sqlite3_errstr(records.Error() == ENOSPC || records.Error() == EDQUOT
                                     ? SQLITE_FULL
                                     : SQLITE_IOERR);
  }
  e.Finish(writer ? &*writer : nullptr, background ? &*background : nullptr);
  return Ranked::Done;
}

void ExportThroughReader(CatalogDatabase& db, sqlite3* reader, ExportFormat format,
                         JobProgress* job, Destination to, ExportResult& result) {
  // One read transaction: the order, the rows and the count come from the same state of the
  // catalogue.
  sqlite3_exec(reader, "BEGIN;", nullptr, nullptr, nullptr);
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr); }
  } endRead{reader};

  const bool byId = IdIsRowid(reader);
  std::optional<Prepared> order;
  std::optional<Prepared> rows;
  if (byId) {
    if (IndexIsOn(reader, "idx_books_title", "title"))
      order.emplace(reader, kExportOrderByTitleIndex);
    if (!order || !order->get()) order.emplace(reader, kExportOrderByListIndex);
    rows.emplace(reader, kExportRowsQuery);
  }
  auto sorted = std::make_unique<Prepared>(reader, byId ? kExportListedQuery : kExportTableQuery);
  if (!sorted->get()) sorted = std::make_unique<Prepared>(reader, kExportTableQuery);
  const bool ranked = order && order->get() && rows && rows->get();
  if (!ranked && !sorted->get()) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + std::string(sqlite3_errmsg(reader)) + "\n";
    return;
  }
  if (to.file && !to.file->Open(db.path(), result.path, kExportTempPrefix)) {
    RefuseFile(result, *to.file);
    return;
  }
  ReaderExport e{db, reader, format, job, to, result, {}};
  if (ranked && ExportRankedRows(e, order->get(), rows->get()) == Ranked::Done) return;
  order.reset();
  rows.reset();
  if (job) job->SetDone(0);
  if (!sorted->get()) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + std::string(sqlite3_errmsg(reader)) + "\n";
    return;
  }
  ExportSortedRows(e, sorted->get());
}

}  // namespace

std::size_t& ExportBatchBytes() {
  static std::size_t bytes = 16u << 20;
  return bytes;
}

namespace {

void Export(CatalogDatabase& db, ExportFormat format, JobProgress* job, const Destination& to,
            ExportResult& result) {
  if (!db.isOpen()) {
    result.status = ExportStatus::NotOpen;
    result.message = "Database is not open.\n";
    return;
  }
  CatalogueReader reader(db.path());
  if (!reader.handle()) {
    ExportThroughCatalogue(db, format, to, result);
    return;
  }
  if (job) job->Watch(reader.handle());
  ExportThroughReader(db, reader.handle(), format, job, to, result);
  if (job) job->Watch(nullptr);
}

}  // namespace

ExportResult ExportCatalog(CatalogDatabase& db, const std::string& chosenPath, ExportFormat format,
                           JobProgress* job) {
  ExportResult result;
  result.path = WithExtension(chosenPath, format == ExportFormat::Csv ? "csv" : "json");
  OutputFile file;
  Destination to;
  to.file = &file;
  Export(db, format, job, to, result);
  return result;
}

ExportResult ExportCatalogTo(CatalogDatabase& db, ExportFormat format,
                             const std::function<bool(std::string_view)>& write) {
  ExportResult result;
  // The writer's own failure is what the caller explains (from errno): the reader's clean-up
  // after it must not change it.
  int failedWith = 0;
  const RecordWriter::Write keeping = [&](std::string_view bytes) {
    const bool ok = write(bytes);
    if (!ok && failedWith == 0) failedWith = errno;
    return ok;
  };
  Destination to;
  to.write = &keeping;
  Export(db, format, nullptr, to, result);
  if (failedWith != 0) errno = failedWith;
  return result;
}

std::string ExportCompleteText(ExportFormat format, const std::string& path) {
  std::string text = "Your Book catalog was successfully exported to:\n" + path;
  if (format == ExportFormat::Json) text += "\n";
  return text;
}

std::string SuggestedExportName(ExportFormat format, const std::string& dateStamp) {
  return "Quillery Book Catalog " + dateStamp + (format == ExportFormat::Csv ? ".csv" : ".json");
}

}  // namespace quillery
