// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting one book and emptying the catalogue, over the same operations as the window.
#include <charconv>
#include <iostream>

#include "cli/commands.h"
#include "edit/save_edits.h"
#include "reports/catalog_maintenance.h"

namespace quillery::cli {

namespace {

long long CountBooks(CatalogDatabase& db, const std::string& where) {
  long long n = -1;
  if (db.query("SELECT COUNT(*) FROM books" + where + ";") && db.nextRow())
    n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

}  // namespace

int CmdDelete(CatalogDatabase& db, const Args& args) {
  if (args.size() != 1) return PrintUsage();
  const std::string& text = args[0];
  std::int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || ptr != end) return PrintUsage();
  const long long found = id < 1 ? 0 : CountBooks(db, " WHERE id = " + std::to_string(id));
  if (found < 0) {
    std::cerr << "Could not read the catalogue: " << db.lastError() << "\n";
    return 1;
  }
  if (found == 0) {
    std::cerr << "No book with id " << id << "\n";
    return 1;
  }
  WriteFailure failure;
  if (!DeleteBookEntry(db, id, &failure)) {
    std::cerr << "Could not delete book " << id << ": " << failure.message << "\n";
    return 1;
  }
  std::cout << "Deleted book " << id << "\n";
  return 0;
}

int CmdClear(CatalogDatabase& db, const Args& args) {
  if (args.size() != 1 || args[0] != "--yes") {
    std::cerr << "quillery-cli: clear deletes every book; confirm with --yes\n";
    return PrintUsage();
  }
  const long long before = CountBooks(db, "");
  WriteFailure failure;
  if (!ClearCatalogRows(db, &failure)) {
    std::cerr << ClearFailureText(failure.message);
    return 1;
  }
  std::cout << "Deleted " << (before < 0 ? 0 : before) << " books\n";
  return 0;
}

}  // namespace quillery::cli
