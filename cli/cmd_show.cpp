// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli show: one row of the catalogue as stored, so scripts can check an import.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_output.h"
#include "import/book_files.h"

namespace quillery::cli {

namespace {

// Column names come from the catalogue file itself; quoted as identifiers all the same.
std::string QuoteIdentifier(const std::string& name) {
  // A quote inside the name is doubled, as SQL asks: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

std::string Iso8601(std::int64_t ns) {
  std::int64_t seconds = ns / 1000000000;
  std::int64_t fraction = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder; one second
  // is borrowed to make it positive. For ns = -1, seconds 0 and fraction -1 become -1 and
  // 999999999, which prints as 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return {};
  char text[64];
  // The fraction is padded to nine digits, so 5 ns reads .000000005. A 64-bit count of nanoseconds
  // reaches about 292 years either side of 1970, so the year keeps four digits.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(fraction));
  return text;
}

int CmdShow(Catalogue& catalogue, const Args& args) {
  bool json = false;
  std::string idText;
  // The id and --json may come in either order. "-1" does not look like an option, so it is taken
  // as the id text and then refused by BookIdArgument.
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (LooksLikeOption(arg)) {
      return UnknownOption("show", arg);
    } else if (idText.empty()) {
      idText = arg;
    } else {
      return UnexpectedArgument("show", arg);
    }
  }
  std::int64_t id = 0;
  if (const int usage = BookIdArgument("show", idText, id); usage != kSuccess) return usage;
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;

  // The columns are read from the file itself, so the output follows whatever table it holds.
  // Column 1 of table_info is the name.
  std::vector<std::string> columns;
  if (db.query("PRAGMA table_info(books);")) {
    while (db.nextRow()) columns.push_back(db.columnText(1));
  }
  db.finishQuery();
  // SQLite answers table_info for an absent table with no rows rather than an error, hence the
  // test on the list.
  if (columns.empty()) {
    std::cerr << "quillery-cli: the catalogue has no books table\n";
    return 1;
  }

  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    // Each column is selected twice, its type before its value, so column i lands at 2i and 2i +
    // 1: the third column is read from 4 and 5. typeof is asked per row because SQLite lets a
    // value's type differ from the declared one.
    sql += "typeof(" + QuoteIdentifier(columns[i]) + "), " + QuoteIdentifier(columns[i]);
  }
  sql += " FROM books WHERE id=" + std::to_string(id) + ";";
  if (!db.query(sql)) {
    std::cerr << "quillery-cli: " << db.lastError() << "\n";
    return 1;
  }
  if (!db.nextRow()) {
    db.finishQuery();
    std::cerr << "quillery-cli: no book with id " << id << "\n";
    return 1;
  }

  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const int typeColumn = static_cast<int>(2 * i);
    const std::string type = db.columnText(typeColumn);
    auto& value = row[columns[i]];
    if (type == "integer") {
      value = db.columnInteger64(typeColumn + 1);
    } else if (type == "real") {
      value = db.columnReal(typeColumn + 1);
    } else if (type == "null") {
      value = nullptr;
    } else {
      // Text and blobs both end up here.
      value = db.columnText(typeColumn + 1);
    }
  }
  // Every value has been copied into `row` by now, so the statement can be finished before the
  // same database is asked for the file record.
  db.finishQuery();

  // Where the book's file is, when the catalogue knows (none before file records were kept).
  const std::optional<BookFileRecord> file = ReadBookFile(db, id);

  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  if (json) {
    auto& value = row["file"];
    if (file) {
      // nlohmann turns a braced list of pairs that each start with a string into an object, not an
      // array.
      value = {{"path", file->path},
               {"size", file->size},
               {"modified", Iso8601(file->modifiedNs)},
               {"hash", file->hash}};
    } else {
      value = nullptr;
    }
    std::cout << DumpJson(row) << "\n";
  } else {
    // Strings are printed bare, without JSON quotes or escapes; numbers and null go through dump.
    for (const auto& [name, value] : row.items()) {
      const std::string text =
          value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, kReplace);
      std::cout << name << ": " << text << "\n";
    }
    // The path's bytes as they are, so that a script can hand them on.
    std::cout << "file: " << (file ? file->path : std::string("null")) << "\n";
  }
  return 0;
}

}  // namespace quillery::cli
