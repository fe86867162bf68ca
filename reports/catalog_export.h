// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whole-catalogue exports as CSV and JSON. The writers are pure: rows in, bytes out, so the
// exact file layout is testable without a database; ExportCatalog streams the catalogue through
// the same per-row functions into the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_database.h"
#include "reports/job_progress.h"

struct sqlite3_stmt;

namespace quillery {

// The date stamp of suggested export and backup file names: "MMddyyyy_HHmmss" for the locales
// "en_US" and "en_CA", "ddMMyyyy_HHmmss" for every other locale identifier.
std::string ExportDateStamp(std::string_view localeIdentifier, const std::tm& localTime);
// The same for now, in local time, with the process's locale identifier.
std::string ExportDateStamp();
// The current locale identifier as language_TERRITORY («en_US», «fr_FR») taken from the
// time-formatting locale (LC_ALL, LC_TIME, LANG in that order); "" when none is set.
std::string CurrentLocaleIdentifier();

// The extension of a chosen path: the text after its last "." unless a space or "/" follows that
// "." or it begins a path component; "" when there is none.
std::string PathExtension(std::string_view path);
// The path with "." + extension appended unless its extension is already that one, ignoring case.
std::string WithExtension(std::string path, std::string_view extension);

// One row of the export query. Every column as text (NULL gives ""), plus the numeric columns
// read as numbers: the integers through SQLite's 32-bit accessor, the cost as a real.
struct ExportRow {
  std::array<std::string, 18> text;
  std::int64_t id = 0;
  std::int64_t number = 0;
  std::int64_t count = 0;
  std::int64_t rating = 0;
  double cost = 0.0;
};

// The 18 columns, in the file's order, as both files and the query name them.
inline constexpr std::array<const char*, 18> kExportColumns = {
    "id",        "type",       "title", "author",      "publisher", "genre",
    "language",  "identifier", "isbn",  "description", "rights",    "date",
    "copyright", "number",     "count", "rating",      "cost",      "currency"};

inline constexpr const char* kExportQuery =
    "SELECT id, type, title, author, publisher, genre, language, identifier, isbn, description, "
    "rights, date, copyright, number, count, rating, cost, currency FROM books ORDER BY title "
    "COLLATE NOCASE ASC;";

inline constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
inline constexpr const char* kCsvHeader =
    "ID,Type,Title,Author,Publisher,Genre,Language,Identifier,ISBN,Description,Rights,Date,"
    "Copyright,Number,Count,Rating,Cost,Currency";

// One CSV field: "\r" removed, quotes doubled, enclosed in quotes when it holds a comma, a quote
// or a line feed. The type column is upper-cased (UpperCase) first by CsvLine.
std::string CsvEncodeValue(std::string_view value);
// One data line of the CSV file, with its line feed.
std::string CsvLine(const ExportRow& row);
// The whole CSV file for these rows.
std::string WriteCsv(const std::vector<ExportRow>& rows);

// A JSON string value's escaping, in the file's fixed order of replacements; other control
// characters as \u00XX and each byte that is not part of well-formed UTF-8 as U+FFFD.
std::string JsonEscape(std::string_view value);
// One record: "  {", 18 member lines, "  }" (no line feed after the closing brace).
std::string JsonRecord(const ExportRow& row);
// The whole JSON file for these rows.
std::string WriteJson(const std::vector<ExportRow>& rows);

// Reads the current row of the export query.
ExportRow ReadExportRow(CatalogDatabase& db);
ExportRow ReadExportRow(sqlite3_stmt* statement);

enum class ExportFormat { Csv, Json };
// Cancelled: the job was stopped (the app closing); nothing was written and nothing is said.
enum class ExportStatus { Ok, NotOpen, QueryError, FileError, Cancelled };

struct ExportResult {
  ExportStatus status = ExportStatus::Ok;
  std::string path;     // the path written (after the extension fix-up)
  std::string message;  // the error box's text; "" on success
};

// Fixes up the extension, runs the export query and writes the file at the path through
// OutputFile: a target that is the catalogue, a folder or a device is refused with the reason
// after "Could not create file: ", and a failed write leaves what was there before. The rows are
// read through a read-only connection of the export's own, in the query's order, one at a time
// (memory stays small whatever the catalogue's size); `job`, when given, counts them and can
// stop the export. May run on any thread.
ExportResult ExportCatalog(CatalogDatabase& db, const std::string& chosenPath, ExportFormat format,
                           JobProgress* job = nullptr);

// The same bytes as ExportCatalog's file, handed to `write` (standard output, say) as they are
// made; a false from it stops the export with FileError and no message.
ExportResult ExportCatalogTo(CatalogDatabase& db, ExportFormat format,
                             const std::function<bool(std::string_view)>& write);

// How many bytes of formatted records an export holds in memory while it puts them in title
// order; beyond, they wait in a temporary file (of no name, in SQLite's temporary folder).
std::size_t& ExportBatchBytes();

// The texts of the export's message boxes.
inline constexpr const char* kExportCompleteTitle = "Export Complete!";
std::string ExportCompleteText(ExportFormat format, const std::string& path);
// Suggested file names for the save dialogs.
std::string SuggestedExportName(ExportFormat format, const std::string& dateStamp);

}  // namespace quillery
