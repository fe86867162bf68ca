// SPDX-License-Identifier: GPL-3.0-or-later
// The search's fast path: the same rows in the same order as the plain query, scoring the books
// from the highest bound down (search_bounds.h) until no book left could enter the list.
#include "browse/search/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "browse/search/search_bounds.h"
#include "catalog/list_index.h"
#include "catalog/search_index.h"
#include "catalog/statement.h"

namespace quillery {

namespace {

void AppendEntry(CatalogDatabase& db, std::vector<BookEntry>& out) {
  // Every column of the books table in its order (SearchSql's row; imageData, column 6, is
  // left unread).
  static constexpr EntryColumns kColumns{.id = 0,
                                         .type = 1,
                                         .title = 2,
                                         .author = 3,
                                         .publisher = 4,
                                         .genre = 5,
                                         .language = 7,
                                         .identifier = 8,
                                         .isbn = 9,
                                         .description = 10,
                                         .rights = 11,
                                         .date = 12,
                                         .copyright = 13,
                                         .number = 14,
                                         .count = 15,
                                         .rating = 16,
                                         .cost = 17,
                                         .currency = 18};
  out.push_back(ReadEntry(db, kColumns));
}

}  // namespace

std::vector<BookEntry> QuerySearchReference(CatalogDatabase& db, std::string_view searchText) {
  std::vector<BookEntry> out;
  if (db.query(SearchSql(searchText))) {
    while (db.nextRow()) AppendEntry(db, out);
  }
  db.finishQuery();
  return out;
}
namespace {

// The eleven searched values of each book under the names the condition and the score use,
// without touching a thumbnail: the columns stored after `imageData` come from the listing index,
// the others from the table, whose rows are read only up to `notes`. The index is scanned (or
// looked up) in id order, as the plain query scans the table, so equal scores keep their order.
constexpr const char* kSearchedRows =
    "(SELECT x.id AS id, b.title AS title, b.author AS author, b.description AS description, "
    "x.tags AS tags, x.genre AS genre, b.isbn AS isbn, b.date AS date, "
    "x.identifier AS identifier, x.language AS language, x.rights AS rights, b.notes AS notes "
    "FROM books AS x INDEXED BY idx_books_list CROSS JOIN books AS b ON b.id = x.id)";

// The same values of books whose description and notes cannot hold any word or the whole text,
// from the listing index alone: those two are NULL here, which scores and matches as they would.
constexpr const char* kSearchedRowsWithoutLongTexts =
    "(SELECT id, title, author, NULL AS description, tags, genre, isbn, date, identifier, "
    "language, rights, NULL AS notes FROM books INDEXED BY idx_books_list)";

// The found books' fields, the thumbnail aside (a null in its place keeps the column numbers).
constexpr const char* kFoundRows =
    "SELECT x.id, x.type, x.title, x.author, x.publisher, x.genre, NULL, x.language, "
    "x.identifier, x.isbn, b.description, x.rights, x.date, x.copyright, x.number, x.count, "
    "x.rating, x.cost, x.currency FROM books AS x INDEXED BY idx_books_list CROSS JOIN books AS b "
    "ON b.id = x.id WHERE x.id IN (";

}  // namespace

std::string SearchRankingSql(std::string_view searchText,
                             const std::optional<std::string>& candidates) {
  std::string where = "(" + SearchConditionSql(searchText) + ")";
  if (candidates) where = "id IN (" + *candidates + ") AND " + where;
  return "SELECT id, (" + SearchScoreSql(searchText) + ") AS score FROM " + kSearchedRows +
         " WHERE " + where + kSearchTail;
}

std::optional<std::string> IndexedSearchSql(std::string_view searchText) {
  std::optional<std::string> candidates = SearchCandidatesSql(searchText);
  if (!candidates) return std::nullopt;
  return SearchRankingSql(searchText, candidates);
}

namespace {

// A title as SQLite orders it under "title ASC": NULL first, then numbers, texts and blobs.
struct TitleKey {
  int storage = SQLITE_NULL;
  std::string bytes;
};

TitleKey ReadTitle(const Statement& st, int column) {
  TitleKey t;
  t.storage = st.type(column);
  if (t.storage == SQLITE_TEXT) t.bytes = st.text(column);
  return t;
}

// Whether the catalogue's `title` orders texts byte by byte. Another program may have declared
// it otherwise (COLLATE NOCASE, say); the ranking then never stops inside a group of equal
// bounds on its own reading of the order.
bool TitlesInBinaryOrder(CatalogDatabase& db) {
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(db.handle(), "main", "books", "title", nullptr, &collation,
                                    nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  return collation && sqlite3_stricmp(collation, "BINARY") == 0;
}

// Whether `a` certainly sorts after `b` by title, then id. Only NULLs and texts are compared
// here (texts byte by byte, as the binary collation does); anything else is never "certainly".
bool CertainlyAfter(const TitleKey& a, std::int64_t aId, const TitleKey& b, std::int64_t bId) {
  const bool aText = a.storage == SQLITE_TEXT, bText = b.storage == SQLITE_TEXT;
  const bool aNull = a.storage == SQLITE_NULL, bNull = b.storage == SQLITE_NULL;
  if (!(aText || aNull) || !(bText || bNull)) return false;
  if (aNull != bNull) return bNull;  // NULL comes first
  if (aText) {
    const int c = a.bytes.compare(b.bytes);
    if (c != 0) return c > 0;
  }
  return aId > bId;
}

struct Scored {
  double score;
  TitleKey title;
  std::int64_t id;
};

// Result order: score high to low, then title, then id (the order the plain query's scan gives
// to equal keys). Used only to find the 200th result; SQLite orders the final list itself.
bool RanksBefore(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.title.storage != b.title.storage) {
    auto rank = [](int storage) {
      return storage == SQLITE_NULL   ? 0
             : storage == SQLITE_TEXT ? 2
             : storage == SQLITE_BLOB ? 3
                                      : 1;
    };
    if (rank(a.title.storage) != rank(b.title.storage))
      return rank(a.title.storage) < rank(b.title.storage);
  }
  const int c = a.title.bytes.compare(b.title.bytes);
  if (c != 0) return c < 0;
  return a.id < b.id;
}

// ties), read as they are needed. A small group is sorted by SQLite on its ids; a large one is
// taken from a walk of the title index, which the ranking seldom follows far.
class GroupInTitleOrder {
 public:
  GroupInTitleOrder(CatalogDatabase& db, const std::vector<Bound>& bounds, std::size_t from,
                    std::size_t to)
      : walk_(to - from > kLargeGroup) {
    std::vector<std::int64_t> ids;
    ids.reserve(to - from);
    members_.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      ids.push_back(bounds[i].id);
      members_.emplace(bounds[i].id, bounds[i].longTexts);
    }
    if (walk_) {
      st_.emplace(db,
                  "SELECT id, title FROM books INDEXED BY idx_books_title ORDER BY title "
                  "ASC, id ASC;");
    } else {
      st_.emplace(db, "SELECT id, title FROM books INDEXED BY " + std::string(kListIndex) +
                          " WHERE id IN (" + IdList(ids, 0, ids.size()) +
                          ") ORDER BY title ASC, id ASC;");
    }
  }
  bool Next(std::int64_t& id, TitleKey& title, bool& longTexts) {
    while (st_->next()) {
      id = st_->integer(0);
      auto it = members_.find(id);
      if (it == members_.end()) continue;
      title = ReadTitle(*st_, 1);
      longTexts = it->second;
      return true;
    }
    return false;
  }
  bool ok() const { return st_->ok(); }

 private:
  static constexpr std::size_t kLargeGroup = 1000;
  bool walk_;
  std::unordered_map<std::int64_t, bool> members_;  // id and its long-texts flag
  std::optional<Statement> st_;
};

// The ranking itself, from candidates and their bounds.
std::optional<std::vector<std::int64_t>> RankBounded(CatalogDatabase& db,
                                                     std::string_view searchText,
                                                     std::vector<Bound> bounds) {
  const bool binaryTitles = TitlesInBinaryOrder(db);
  std::sort(bounds.begin(), bounds.end(), [](const Bound& a, const Bound& b) {
    return a.bound != b.bound ? a.bound > b.bound : a.id < b.id;
  });

  // Exact scores, highest bounds first and, among equal bounds, in title order: once 200 books
  // are scored and the next candidate's bound ranks below the 200th, no book left can enter.
  const std::string condition = SearchConditionSql(searchText);
  const std::string score = SearchScoreSql(searchText);
  std::vector<Scored> scored;
  auto cutoff = [&]() -> const Scored* {
    if (scored.size() < static_cast<std::size_t>(kSearchLimit)) return nullptr;
    std::nth_element(scored.begin(), scored.begin() + (kSearchLimit - 1), scored.end(),
                     RanksBefore);
    return &scored[kSearchLimit - 1];
  };
  bool done = false;
  std::size_t step = 64;
  for (std::size_t g = 0; g < bounds.size() && !done;) {
    std::size_t end = g;
    while (end < bounds.size() && bounds[end].bound == bounds[g].bound) ++end;
    const double bound = bounds[g].bound;
    if (const Scored* last = cutoff(); last && bound < last->score) break;

    GroupInTitleOrder order(db, bounds, g, end);
    std::vector<std::int64_t> batch, batchWithoutLongTexts;
    std::int64_t id = 0;
    TitleKey title;
    bool longTexts = false;
    while (!done && order.Next(id, title, longTexts)) {
      if (const Scored* last = cutoff(); last && binaryTitles && bound == last->score &&
                                         CertainlyAfter(title, id, last->title, last->id)) {
        done = true;
        break;
      }
      // Enough books to fill the list, then steps that start small (most lists end within a
      // few books) and double, as loose bounds can leave a long way to go.
      std::size_t need = step;
      if (scored.size() < static_cast<std::size_t>(kSearchLimit)) {
        need = kSearchLimit - scored.size() + 16;
      } else {
        step = std::min<std::size_t>(step * 2, 4096);
      }
      batch.clear();
      batchWithoutLongTexts.clear();
      for (bool more = true; more; more = batch.size() + batchWithoutLongTexts.size() < need &&
                                          order.Next(id, title, longTexts)) {
        (longTexts ? batch : batchWithoutLongTexts).push_back(id);
      }
      for (const bool withLongTexts : {true, false}) {
        const std::vector<std::int64_t>& ids = withLongTexts ? batch : batchWithoutLongTexts;
        if (ids.empty()) continue;
        Statement st(db, "SELECT id, (" + score + ") AS score, title FROM " +
                             (withLongTexts ? kSearchedRows : kSearchedRowsWithoutLongTexts) +
                             " WHERE id IN (" + IdList(ids, 0, ids.size()) + ") AND (" + condition +
                             ");");
        while (st.next()) scored.push_back({st.real(1), ReadTitle(st, 2), st.integer(0)});
        if (!st.ok()) return std::nullopt;
      }
    }
    if (!order.ok()) return std::nullopt;
    g = end;
  }

  // The books scored hold the 200 the plain query lists (none scoring below the 200th can be
  // among them); SQLite ranks them as it would.
  std::vector<std::int64_t> ranked;
  if (scored.empty()) return ranked;
  const Scored* last = cutoff();
  const double floor = last ? last->score : -1.0;
  std::vector<std::int64_t> found;
  for (const Scored& s : scored)
    if (s.score >= floor) found.push_back(s.id);
  std::sort(found.begin(), found.end());
  Statement st(db, SearchRankingSql(searchText, IdList(found, 0, found.size())));
  while (st.next()) ranked.push_back(st.integer(0));
  if (!st.ok()) return std::nullopt;
  return ranked;
}

}  // namespace

std::optional<std::vector<std::int64_t>> RankWithinBounds(CatalogDatabase& db,
                                                          std::string_view searchText) {
  if (!db.isOpen() || !DerivedDataReady(db)) return std::nullopt;
  std::optional<std::vector<Bound>> bounds = BoundsFromIndexes(db, searchText);
  {
    // A text the index narrows but cannot bound (a word that may be part of a year) has few
    // candidates; scoring them all costs less than the loose bounds the characters would give.
    if (!bounds && SearchCandidatesSql(searchText)) return std::nullopt;
  }
  if (!bounds) bounds = BoundsFromCharacters(db, searchText);
  if (!bounds) return std::nullopt;
  return RankBounded(db, searchText, std::move(*bounds));
}

std::vector<BookEntry> QuerySearch(CatalogDatabase& db, std::string_view searchText) {
  // Rank first, on the searched values alone; then read the fields of the (at most 200) books
  // found. A failure anywhere (a catalogue without the listing index, say) leaves the plain query.
  std::vector<std::int64_t> ids;
  bool ok = false;
  if (std::optional<std::vector<std::int64_t>> ranked = RankWithinBounds(db, searchText)) {
    ids = std::move(*ranked);
    ok = true;
  }
  if (!ok) {
    const std::optional<std::string> candidates =
        DerivedDataReady(db) ? SearchCandidatesSql(searchText) : std::nullopt;
    ok = db.query(SearchRankingSql(searchText, candidates));
    if (ok) {
      while (db.nextRow()) ids.push_back(db.columnInteger64(0));
      ok = db.lastError().empty();
    }
    db.finishQuery();
  }
  if (ok) {
    std::vector<BookEntry> found;
    if (!ids.empty()) {
      ok = db.query(kFoundRows + IdList(ids, 0, ids.size()) + ");");
      if (ok) {
        while (db.nextRow()) AppendEntry(db, found);
        ok = db.lastError().empty();
      }
      db.finishQuery();
    }
    if (ok) {
      // Back into the ranking's order; a book deleted in between is simply not listed.
      std::unordered_map<std::int64_t, std::size_t> at;
      for (std::size_t i = 0; i < found.size(); ++i) at.emplace(found[i].id, i);
      std::vector<BookEntry> out;
      out.reserve(ids.size());
      for (std::int64_t id : ids) {
        auto it = at.find(id);
        if (it != at.end()) out.push_back(std::move(found[it->second]));
      }
      return out;
    }
  }
  return QuerySearchReference(db, searchText);
}

}  // namespace quillery
