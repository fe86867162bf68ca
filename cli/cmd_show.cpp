// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli show: one row of the catalogue as stored, so scripts can check an import.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_output.h"

namespace quillery::cli {

namespace {

// Column names come from the catalogue file itself; quoted as identifiers all the same.
std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

int CmdShow(CatalogDatabase& db, const Args& args) {
  bool json = false;
  std::string idText;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (idText.empty()) {
      idText = arg;
    } else {
      return PrintUsage();
    }
  }
  std::int64_t id = 0;
  const char* end = idText.data() + idText.size();
  auto [ptr, ec] = std::from_chars(idText.data(), end, id);
  if (idText.empty() || ec != std::errc() || ptr != end) return PrintUsage();

  std::vector<std::string> columns;
  if (db.query("PRAGMA table_info(books);")) {
    while (db.nextRow()) columns.push_back(db.columnText(1));
  }
  db.finishQuery();
  if (columns.empty()) {
    std::cerr << "quillery-cli: the catalogue has no books table\n";
    return 1;
  }

  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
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
      value = db.columnText(typeColumn + 1);
    }
  }
  db.finishQuery();

  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  if (json) {
    std::cout << DumpJson(row) << "\n";
  } else {
    for (const auto& [name, value] : row.items()) {
      const std::string text =
          value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, kReplace);
      std::cout << name << ": " << text << "\n";
    }
  }
  return 0;
}

}  // namespace quillery::cli
