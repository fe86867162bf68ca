// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting one book and emptying the catalogue, over the same operations as the window.
#include <iostream>

#include "cli/commands.h"
#include "edit/save_edits.h"
#include "reports/catalog_maintenance.h"

namespace quillery::cli {

namespace {

// Deletes rows only after the arguments have passed and the catalogue is open, counting them
// first. CountBooks appends `where` as it stands, so a condition brings its own leading space, and
// it gives -1 when the query or its row fails. CmdDelete stops on that as a read error, while
// CmdClear goes on and prints it as 0. A failed delete is explained from the WriteFailure.
long long CountBooks(CatalogDatabase& db, const std::string& where) {
  long long n = -1;
  if (db.query("SELECT COUNT(*) FROM books" + where + ";") && db.nextRow())
    n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

}  // namespace

int CmdDelete(Catalogue& catalogue, const Args& args) {
  std::int64_t id = 0;
  if (const int usage = OnlyBookId("delete", args, id); usage != kSuccess) return usage;
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  // An id below 1 counts as no book without a query: 0 and -5 both end in "No book with id".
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

int CmdClear(Catalogue& catalogue, const Args& args) {
  for (const std::string& a : args) {
    if (a == "--yes") continue;
    if (LooksLikeOption(a)) return UnknownOption("clear", a);
    return UnexpectedArgument("clear", a);
  }
  // The loop lets through nothing but --yes, so arguments that are not empty here are the consent.
  if (args.empty()) return UsageError("clear", "this deletes every book, so it asks for --yes");
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  // Counted before the rows go, since afterwards nothing is left to count.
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
