// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_export.h"

#include "reports/output_file.h"
#include "text/ascii.h"
#include "text/date.h"
#include "text/letter_case.h"
#include "text/number.h"
#include "text/utf8.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace quillery {

namespace {

void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + (value / 10) % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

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
    if (!value || !*value) continue;
    std::string id(value);
    id = id.substr(0, id.find_first_of(".@"));
    return id;
  }
  return {};
}

std::string ExportDateStamp() { return ExportDateStamp(CurrentLocaleIdentifier(), LocalNow()); }

std::string PathExtension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (dot == 0 || path[dot - 1] == '/' || path[dot - 1] == '\\') return {};
  const std::string_view after = path.substr(dot + 1);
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

std::string CsvLine(const ExportRow& row) {
  std::size_t size = row.text.size() + 1;
  for (const std::string& value : row.text) size += value.size() + 2;
  std::string line;
  line.reserve(size);
  for (std::size_t i = 0; i < row.text.size(); ++i) {
    if (i > 0) line += ',';
    AppendCsvValue(line, i == 1 ? UpperCase(row.text[i]) : row.text[i]);
  }
  line += '\n';
  return line;
}

std::string WriteCsv(const std::vector<ExportRow>& rows) {
  std::string out = std::string(kByteOrderMark) + kCsvHeader + "\n";
  for (const ExportRow& row : rows) out += CsvLine(row);
  return out;
}

std::string JsonEscape(std::string_view value) {
  // Bytes that are not UTF-8 (a file name from another system, a title another program stored)
  // would make the whole file unreadable as JSON; each becomes U+FFFD, as the window shows it.
  std::string mended;
  std::string_view text = value;
  if (!IsValidUtf8(value)) text = mended = MendUtf8(value);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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
      default:
        // Any other control character (titles read from MOBI and PDF files hold some) must be
        // escaped too, or the file is not JSON.
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
          out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string JsonRecord(const ExportRow& row) {
  std::string out = "  {\n";
  for (std::size_t i = 0; i < kExportColumns.size(); ++i) {
    out += "    \"";
    out += kExportColumns[i];
    out += "\": ";
    switch (i) {
      case 0:
        out += Decimal(row.id);
        break;
      case 1:
        out += '"' + JsonEscape(UpperCase(row.text[i])) + '"';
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
        out += '"' + JsonEscape(row.text[i]) + '"';
        break;
    }
    out += i + 1 < kExportColumns.size() ? ",\n" : "\n";
  }
  out += "  }";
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

ExportRow ReadExportRow(sqlite3_stmt* statement) {
  // The same reads in the same order as above: reading a number's text first leaves the number
  // as it was, and a text read as a number gives what the plain statement's row gives.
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

// The export's rows on the export's own connection, whose sorts spill to temporary files beyond a
// small cache, so memory stays bounded whatever the catalogue's size. Every column but the
// description comes from the listing index: the thumbnail sits in the middle of each row, and
// the columns stored after it (rights, language, genre, ...) would otherwise be reached only by
// walking the thumbnail's overflow pages, which is most of the file. The index is scanned in id
// order and each description read by rowid, in ascending order too, so the file is read
// front to back. Ties of the plain statement come out in the order its scan of the table meets
// them, rowid order, so ordering by the id after the title gives exactly its order; the index
// holds the very values of the table, so every row is the same.
constexpr const char* kExportListedQuery =
    "SELECT l.id, l.type, l.title, l.author, l.publisher, l.genre, l.language, l.identifier, "
    "l.isbn, b.description, l.rights, l.date, l.copyright, l.number, l.count, l.rating, l.cost, "
    "l.currency FROM books AS l INDEXED BY idx_books_list JOIN books AS b ON b.rowid = l.id "
    "ORDER BY l.title COLLATE NOCASE ASC, l.id ASC;";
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

// How the records are put into the file (or handed on), one at a time.
class RecordWriter {
 public:
  using Write = std::function<bool(std::string_view)>;
  RecordWriter(Write write, ExportFormat format) : write_(std::move(write)), format_(format) {
    Put(std::string(kByteOrderMark) +
        (format == ExportFormat::Csv ? std::string(kCsvHeader) + "\n" : std::string("[\n")));
  }
  void Add(const ExportRow& row) {
    if (format_ == ExportFormat::Csv) {
      Put(CsvLine(row));
      return;
    }
    if (!first_) Put(",\n");
    first_ = false;
    Put(JsonRecord(row) + "\n");
  }
  void End() {
    if (format_ == ExportFormat::Json) Put("]\n");
  }
  bool Written() const { return written_; }

 private:
  void Put(const std::string& bytes) { written_ = written_ && write_(bytes); }
  Write write_;
  ExportFormat format_;
  bool first_ = true;
  bool written_ = true;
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

void ExportThroughReader(CatalogDatabase& db, sqlite3* reader, ExportFormat format,
                         JobProgress* job, Destination to, ExportResult& result) {
  // One read transaction: the count and the rows come from the same state of the catalogue.
  sqlite3_exec(reader, "BEGIN;", nullptr, nullptr, nullptr);
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr); }
  } endRead{reader};

  std::optional<Prepared> listed;
  if (IdIsRowid(reader)) listed.emplace(reader, kExportListedQuery);
  if (listed && !listed->get()) listed.reset();
  std::optional<Prepared> plain;
  if (!listed) plain.emplace(reader, kExportTableQuery);
  sqlite3_stmt* const rows = listed ? listed->get() : plain->get();
  if (!rows) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + std::string(sqlite3_errmsg(reader)) + "\n";
    return;
  }
  if (to.file && !to.file->Open(db.path(), result.path, kExportTempPrefix)) {
    RefuseFile(result, *to.file);
    return;
  }
  std::string stepError;
  auto fail = [&](int rc) {
    if (job && job->Cancelled()) return;
    stepError = sqlite3_errmsg(reader);
    if (stepError.empty()) stepError = sqlite3_errstr(rc);
    // Damage met here is the catalogue's: the window (or the command line) says so.
    db.noteReaderFailure(rc, stepError);
  };
  if (job) {
    Prepared count(reader, kExportCountQuery);
    if (count.get() && sqlite3_step(count.get()) == SQLITE_ROW) {
      job->SetTotal(sqlite3_column_int64(count.get(), 0));
    }
  }
  RecordWriter writer(to.Writer(), format);
  int rc = SQLITE_DONE;
  while (writer.Written() && !(job && job->Cancelled()) &&
         (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    writer.Add(ReadExportRow(rows));
    if (job) job->Advance();
  }
  if (writer.Written() && !(job && job->Cancelled()) && rc != SQLITE_DONE) fail(rc);
  if (job && job->Cancelled()) {
    // Stopped: the temporary file goes, and whatever was under the name stays.
    result.status = ExportStatus::Cancelled;
    return;
  }
  writer.End();
  End(result, stepError, writer.Written(), to);
}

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
