// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/catalog_export.h"

#include "reports/output_file.h"
#include "text/ascii.h"
#include "text/date.h"
#include "text/letter_case.h"
#include "text/number.h"
#include "text/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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

std::string ExportDateStamp() {
  return ExportDateStamp(CurrentLocaleIdentifier(), LocalNow());
}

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

std::string CsvEncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  bool quote = false;
  for (char c : value) {
    if (c == '\r') continue;
    if (c == '"') out += '"';
    if (c == ',' || c == '"' || c == '\n') quote = true;
    out += c;
  }
  if (quote) out = '"' + out + '"';
  return out;
}

std::string CsvLine(const ExportRow& row) {
  std::string line;
  for (std::size_t i = 0; i < row.text.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvEncodeValue(i == 1 ? UpperCase(row.text[i]) : row.text[i]);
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
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '/': out += "\\/"; break;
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
      case 0: out += Decimal(row.id); break;
      case 1: out += '"' + JsonEscape(UpperCase(row.text[i])) + '"'; break;
      case 13: out += Decimal(row.number); break;
      case 14: out += Decimal(row.count); break;
      case 15: out += Decimal(row.rating); break;
      case 16: out += TwoDecimals(row.cost); break;
      default: out += '"' + JsonEscape(row.text[i]) + '"'; break;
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

namespace {

// The rows of the export query just run, one at a time, so that a large catalogue is never held
// in memory whole. False as soon as a write fails.
bool WriteExportRows(CatalogDatabase& db, ExportFormat format,
                     const std::function<bool(std::string_view)>& write) {
  bool written = true;
  auto put = [&](const std::string& bytes) { written = written && write(bytes); };
  if (format == ExportFormat::Csv) {
    put(std::string(kByteOrderMark) + kCsvHeader + "\n");
    while (written && db.nextRow()) put(CsvLine(ReadExportRow(db)));
  } else {
    put(std::string(kByteOrderMark) + "[\n");
    bool first = true;
    while (written && db.nextRow()) {
      if (!first) put(",\n");
      first = false;
      put(JsonRecord(ReadExportRow(db)) + "\n");
    }
    put("]\n");
  }
  return written;
}

}  // namespace

ExportResult ExportCatalogTo(CatalogDatabase& db, ExportFormat format,
                             const std::function<bool(std::string_view)>& write) {
  ExportResult result;
  if (!db.isOpen()) {
    result.status = ExportStatus::NotOpen;
    result.message = "Database is not open.\n";
    return result;
  }
  if (!db.query(kExportQuery)) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + db.lastError() + "\n";
    return result;
  }
  const bool written = WriteExportRows(db, format, write);
  const std::string stepError = db.lastError();
  db.finishQuery();
  if (!stepError.empty()) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + stepError + "\n";
  } else if (!written) {
    result.status = ExportStatus::FileError;
  }
  return result;
}

ExportResult ExportCatalog(CatalogDatabase& db, const std::string& chosenPath, ExportFormat format) {
  ExportResult result;
  result.path = WithExtension(chosenPath, format == ExportFormat::Csv ? "csv" : "json");
  if (!db.isOpen()) {
    result.status = ExportStatus::NotOpen;
    result.message = "Database is not open.\n";
    return result;
  }
  if (!db.query(kExportQuery)) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + db.lastError() + "\n";
    return result;
  }
  OutputFile file;
  if (!file.Open(db.path(), result.path, kExportTempPrefix)) {
    db.finishQuery();
    result.status = ExportStatus::FileError;
    result.message = "Could not create file: " + result.path + "\n" + OutputRefusalReason(file.refusal());
    return result;
  }
  const bool written = WriteExportRows(db, format, [&](std::string_view bytes) { return file.Write(bytes); });
  // A step that fails part-way leaves its message; the file would otherwise look complete.
  const std::string stepError = db.lastError();
  db.finishQuery();
  if (!stepError.empty()) {
    result.status = ExportStatus::QueryError;
    result.message = "SQL error: " + stepError + "\n";
  } else if (!written || !file.Commit()) {
    // A full disk must not end in "Export Complete!"; what was there before stays as it was.
    result.status = ExportStatus::FileError;
    result.message = "Could not create file: " + result.path + "\n";
  }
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
