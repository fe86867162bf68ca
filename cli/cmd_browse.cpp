// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-cli list / search: the grid's listings on the command line, through the same SQL
// builders and the same sorter as the window, so a listing here shows what the window would show.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browse/search/search.h"
#include "browse/sorted_lists.h"
#include "browse/view_queries.h"
#include "cli/commands.h"
#include "cli/json_output.h"

namespace quillery::cli {

namespace {

// What a list holds: a view, the whole catalogue (all but the descriptions), a search (all);
// each holds the fields of the one before it.
enum class Fields { View, Catalogue, All };

void PrintPlain(const std::vector<BookEntry>& books) {
  for (const BookEntry& b : books) {
    std::cout << b.id << '\t' << b.type << '\t' << b.title << '\t' << b.author << '\n';
  }
}

void PrintJson(const std::vector<BookEntry>& books, Fields fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const BookEntry& b : books) {
    nlohmann::ordered_json j;
    // Each field in the order printed, with the least of the lists that holds it.
    auto put = [&](const char* name, Fields least, const auto& value) {
      if (fields >= least) j[name] = value;
    };
    put("id", Fields::View, b.id);
    put("type", Fields::View, b.type);
    put("title", Fields::View, b.title);
    put("author", Fields::View, b.author);
    put("publisher", Fields::View, b.publisher);
    put("genre", Fields::View, b.genre);
    put("language", Fields::Catalogue, b.language);
    put("identifier", Fields::Catalogue, b.identifier);
    put("isbn", Fields::Catalogue, b.isbn);
    put("description", Fields::All, b.description);
    put("rights", Fields::Catalogue, b.rights);
    put("copyright", Fields::Catalogue, b.copyright);
    put("number", Fields::Catalogue, b.number);
    put("count", Fields::Catalogue, b.count);
    put("cost", Fields::Catalogue, b.cost);
    put("rating", Fields::View, b.rating);
    put("currency", Fields::Catalogue, b.currency);
    put("date", Fields::Catalogue, b.date);
    out.push_back(std::move(j));
  }
  std::cout << DumpJson(out) << '\n';
}

int SegmentForType(const std::string& code) {
  for (int s = 1; s <= 5; ++s) {
    if (TypeCodeForSegment(s) == code) return s;
  }
  return -1;
}

int FacetForName(const std::string& name) {
  static const char* kNames[4] = {"genre", "publisher", "author", "rating"};
  for (int k = 0; k < 4; ++k) {
    if (name == kNames[k]) return k;
  }
  return -1;
}

}  // namespace

int CmdList(Catalogue& catalogue, const Args& args) {
  ViewState view;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 >= args.size();
    if (a == "--json") {
      json = true;
    } else if (a == "--type") {
      if (last) return UsageError("list", "--type needs a type: epub, mobi, azw3, cbz or pdf");
      view.typeSegment = SegmentForType(args[++i]);
      if (view.typeSegment < 0) {
        return UsageError("list",
                          "--type takes epub, mobi, azw3, cbz or pdf, not '" + args[i] + "'");
      }
    } else if (a == "--facet") {
      if (i + 2 >= args.size()) {
        return UsageError("list",
                          "--facet needs a kind (genre, publisher, author or rating) and a value");
      }
      view.facetKind = FacetForName(args[++i]);
      if (view.facetKind < 0) {
        return UsageError(
            "list", "--facet takes genre, publisher, author or rating, not '" + args[i] + "'");
      }
      view.facetValue[view.facetKind] = args[++i];
    } else if (a == "--sort") {
      if (last) return UsageError("list", "--sort needs a sort order from 1 to 6");
      const std::string& n = args[++i];
      if (n.size() != 1 || n[0] < '1' || n[0] > '6') {
        return UsageError("list", "--sort takes a sort order from 1 to 6, not '" + n + "'");
      }
      view.sortOrder = n[0] - '0';
      view.orderBy = SortOrderBy(view.sortOrder);
    } else if (LooksLikeOption(a)) {
      return UnknownOption("list", a);
    } else {
      return UnexpectedArgument("list", a);
    }
  }
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  // Sorted by the window's own code, so both list the same books in the same order.
  const std::vector<BookEntry> books = ListViewEntries(db, view);
  if (books.empty() && !db.lastError().empty()) {
    std::cerr << "The listing failed: " << db.lastError() << "\n";
    return 1;
  }
  if (json) {
    PrintJson(books, Fields::View);
  } else {
    PrintPlain(books);
  }
  return 0;
}

int CmdSearch(Catalogue& catalogue, const Args& args) {
  bool json = false;
  bool options = true;
  std::string text;
  bool haveText = false;
  for (const std::string& a : args) {
    if (options && a == "--json") {
      json = true;
    } else if (options && a == "--") {
      options = false;
    } else if (options && LooksLikeOption(a)) {
      return UnknownOption("search", a);
    } else {
      // Unquoted words on the command line are one search text, as typed with single spaces.
      if (haveText) text += ' ';
      text += a;
      haveText = true;
    }
  }
  if (!haveText) return UsageError("search", "what to search for? give the text");
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  const std::string searchText = NormaliseSearchText(text);
  // An empty search lists the whole catalogue, as clearing the window's search field does.
  const std::vector<BookEntry> books =
      searchText.empty() ? QueryCatalog(db, kDefaultOrderBy) : QuerySearch(db, searchText);
  if (books.empty() && !db.lastError().empty()) {
    std::cerr << "The search failed: " << db.lastError() << "\n";
    return 1;
  }
  if (json) {
    PrintJson(books, searchText.empty() ? Fields::Catalogue : Fields::All);
  } else {
    PrintPlain(books);
  }
  return 0;
}

}  // namespace quillery::cli
