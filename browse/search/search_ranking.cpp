// SPDX-License-Identifier: GPL-3.0-or-later
// The search's fast path: the same rows in the same order as the plain query, from the derived
// data of catalog/search_index.h.
#include "browse/search/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "catalog/list_index.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "catalog/statement.h"
#include "catalog/unicode_text.h"
#include "text/utf8.h"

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

// The number of characters of a well-formed UTF-8 text, or -1 when it is not well-formed or holds
// a NUL (the index and LIKE might then disagree about where characters start, or where the text
// ends, so such a text decides nothing).
int CodePoints(std::string_view s) {
  if (!IsValidUtf8(s) || s.find('\0') != std::string_view::npos) return -1;
  return static_cast<int>(CodePointCount(s));
}

// The runs of a LIKE pattern between its wildcards that the trigram index can look up: every
// text LIKE '%pattern%' matches contains each run, whatever the letter case.
std::vector<std::string> IndexablePieces(std::string_view pattern) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find_first_of("%_", start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view piece = pattern.substr(start, end - start);
    if (CodePoints(piece) >= 3) pieces.emplace_back(piece);
    start = end + 1;
  }
  return pieces;
}

// A year from strftime('%Y', ...) holds only digits and "-", so a word with any other character
// than those and the wildcards can never match one.
bool CouldMatchAYear(std::string_view word) {
  return word.find_first_not_of("0123456789-%_") == std::string_view::npos;
}

// A run as a phrase of the index, folded as the index's texts are.
std::string FtsPhrase(const std::string& piece, const char* columns) {
  std::string q = columns;
  q += '"';
  for (char c : FoldCase(piece)) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

std::string FtsAll(const std::vector<std::string>& pieces, const char* columns) {
  std::string q;
  for (const std::string& p : pieces) {
    if (!q.empty()) q += " AND ";
    q += FtsPhrase(p, columns);
  }
  return q;
}

// The ids of every partition's rows that match.
std::string FtsRows(const std::string& matchExpression) {
  std::string rows;
  for (int k = 0; k < kTrigramPartitions; ++k) {
    const std::string table = TrigramTable(k);
    if (k) rows += " UNION ALL ";
    rows += "SELECT rowid AS id FROM " + table + " WHERE " + table + " MATCH '" +
            SqlEscape(matchExpression) + "'";
  }
  return "SELECT id FROM (" + rows + ")";
}

// Bounds that keep the candidate query well inside SQLite's limits on compound selects and
// full-text expression depth; leaving a word or a run out only widens the candidates.
constexpr std::size_t kMaxPieces = 12;
constexpr std::size_t kMaxYearWords = 4;

}  // namespace

std::optional<std::string> SearchCandidatesSql(std::string_view searchText) {
  const std::vector<std::string> phrasePieces = IndexablePieces(searchText);
  if (phrasePieces.empty()) return std::nullopt;  // the whole text could be anywhere
  std::vector<std::string> wordPieces;
  std::vector<std::pair<std::string, std::vector<std::string>>> yearWords;
  for (const std::string& word : SearchWords(searchText)) {
    std::vector<std::string> pieces = IndexablePieces(word);
    if (pieces.empty()) continue;  // this word narrows nothing; the others still do
    if (CouldMatchAYear(word)) {
      if (yearWords.size() < kMaxYearWords) yearWords.emplace_back(word, std::move(pieces));
    } else {
      for (std::string& p : pieces) {
        if (wordPieces.size() < kMaxPieces) wordPieces.push_back(std::move(p));
      }
    }
  }
  if (wordPieces.empty() && yearWords.empty()) return std::nullopt;

  std::vector<std::string> phrase(
      phrasePieces.begin(),
      phrasePieces.begin() + static_cast<long>(std::min(phrasePieces.size(), kMaxPieces)));
  const std::string phraseQuery = FtsAll(phrase, "{title author description tags} : ");

  std::string candidates;
  if (yearWords.empty()) {
    candidates = FtsRows("(" + FtsAll(wordPieces, "") + ") OR (" + phraseQuery + ")");
  } else {
    // Compound selects run left to right: (words INTERSECT year words ...) UNION the whole text.
    if (!wordPieces.empty()) candidates = FtsRows(FtsAll(wordPieces, ""));
    for (const auto& [word, pieces] : yearWords) {
      if (!candidates.empty()) candidates += " INTERSECT ";
      candidates += "SELECT id FROM (" + FtsRows(FtsAll(pieces, "")) +
                    " UNION SELECT id FROM books WHERE strftime('%Y', date) LIKE '%" +
                    SqlEscape(word) + "%')";
    }
    candidates += " UNION " + FtsRows(phraseQuery);
  }
  return candidates;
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

// Weights and flags in the derived tables' column order, from the table of searched columns.
struct Weights {
  double word[kIndexedColumnCount] = {};
  double phrase[kIndexedColumnCount] = {};
  double anyColumn = 0;  // every indexed column: a word the index cannot look up
  double year = 0;       // the one searched value no derived table holds
  unsigned longTexts = 0;
  unsigned phraseColumns = 0;
};

// Weights are written as the SQL writes them; read whatever the locale.
double Weight(const char* text) {
  double value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

const Weights& ColumnWeights() {
  static const Weights w = [] {
    Weights w;
    std::size_t i = 0;
    for (const SearchedColumn& c : kSearchedColumns) {
      if (!c.indexColumn) {
        w.year = Weight(c.wordWeight);
        continue;
      }
      w.word[i] = Weight(c.wordWeight);
      w.anyColumn += w.word[i];
      if (c.phraseWeight) {
        w.phrase[i] = Weight(c.phraseWeight);
        w.phraseColumns |= 1u << i;
      }
      if (c.longText) w.longTexts |= 1u << i;
      ++i;
    }
    return w;
  }();
  return w;
}

constexpr unsigned kAllColumns = (1u << kIndexedColumnCount) - 1;
constexpr std::size_t kMaxBoundPieces = 16;  // keeps the index expression small
constexpr std::size_t kTightenAbove = 256;   // candidates before the whole text is looked up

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

std::string IdList(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
  std::string list;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) list += ", ";
    list += std::to_string(ids[i]);
  }
  return list;
}

// A candidate and the highest score it could reach.
struct Bound {
  double bound;
  std::int64_t id;
  bool longTexts;  // its description or notes may hold a word or the whole text
};

// Bounds from the trigram index: which columns may hold each word's and the whole text's runs.
std::optional<std::vector<Bound>> BoundsFromTrigrams(CatalogDatabase& db,
                                                     std::string_view searchText) {
  const Weights& weights = ColumnWeights();
  // The runs the index can look up, numbered as the phrases of the expression in order.
  std::vector<std::string> pieces;
  std::vector<std::vector<int>> words;  // per word its runs; none: the index cannot tell
  bool anyIndexable = false;
  for (const std::string& word : SearchWords(searchText)) {
    // A word that may be part of a year could match through the date, which is not indexed.
    if (CouldMatchAYear(word)) return std::nullopt;
    std::vector<int> runs;
    for (const std::string& p : IndexablePieces(word)) {
      runs.push_back(static_cast<int>(pieces.size()));
      pieces.push_back(p);
    }
    anyIndexable = anyIndexable || !runs.empty();
    words.push_back(std::move(runs));
  }
  const std::size_t wordPieces = pieces.size();
  // A column that holds the whole text holds every run of every word, so the columns holding
  // all of them bound the whole text's bonus. Looking the whole text up as well would tighten
  // that bound a little, at the price of reading the commonest trigrams (" he", "the") again.
  std::vector<int> phrase;
  for (std::size_t i = 0; i < wordPieces; ++i) phrase.push_back(static_cast<int>(i));
  // A book the text finds holds every run of the words the index can look up (whether each word
  // is somewhere or the whole text is in one column); the expression asks for exactly that, so
  // no book it leaves out can be found.
  if (!anyIndexable || phrase.empty() || pieces.size() > kMaxBoundPieces) return std::nullopt;
  auto allOf = [&](std::size_t from, std::size_t to) {
    std::string e;
    for (std::size_t i = from; i < to; ++i) {
      if (!e.empty()) e += " AND ";
      e += FtsPhrase(pieces[i], "");
    }
    return "(" + e + ")";
  };
  const std::string expression = allOf(0, wordPieces);

  // Each candidate's highest possible score: a weight counts wherever the index says the
  // column may hold the word (the index folds its already folded texts further, so it may say
  // so wrongly, never the other way).
  struct Candidate {
    std::int64_t id;
    double words;     // the bound of the words
    bool everyWord;   // every word may be somewhere
    bool longTexts;   // a word may be in the description or the notes
    unsigned phrase;  // the columns that may hold the whole text
  };
  std::vector<Candidate> candidates;
  // Per candidate, the columns that may hold each word the index cannot look up (too short),
  // from the character table; filled below when there is such a word.
  std::vector<std::vector<unsigned>> shortWordColumns;
  const std::string quoted = SqlQuote(expression);
  for (int k = 0; k < kTrigramPartitions; ++k) {
    const std::string table = TrigramTable(k);
    Statement st(db, "SELECT rowid, " + std::string(kColumnsFunction) + "(" + table + ") FROM " +
                         table + " WHERE " + table + " MATCH " + quoted + ";");
    if (!st.ok()) return std::nullopt;
    while (st.next()) {
      const std::optional<std::vector<unsigned>> masks =
          DecodeColumnMasks(st.blob(1), pieces.size());
      if (!masks) return std::nullopt;
      auto columnsHolding = [&](const std::vector<int>& runs) {
        unsigned m = kAllColumns;
        for (int r : runs) m &= (*masks)[static_cast<std::size_t>(r)];
        return m;
      };
      Candidate c{st.integer(0), 0, true, false, columnsHolding(phrase) & weights.phraseColumns};
      for (const std::vector<int>& runs : words) {
        if (runs.empty()) continue;  // bounded below, from the character table
        const unsigned m = columnsHolding(runs);
        if (m == 0) c.everyWord = false;
        if (m & weights.longTexts) c.longTexts = true;
        for (std::size_t col = 0; col < kIndexedColumnCount; ++col)
          if (m & (1u << col)) c.words += weights.word[col];
      }
      candidates.push_back(c);
    }
    if (!st.ok()) return std::nullopt;
  }

  // Words too short for the index: a column may hold one only if it holds each of its
  // characters. The candidates' entries in the character table say which columns do.
  std::vector<std::uint64_t> shortNeeds;
  std::vector<std::size_t> shortWords;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!words[w].empty()) continue;
    shortWords.push_back(w);
    shortNeeds.push_back(NeededCharacters(SearchWords(searchText)[w]));
  }
  if (!shortWords.empty() && !candidates.empty()) {
    std::unordered_map<std::int64_t, std::size_t> at;
    at.reserve(candidates.size());
    std::vector<std::int64_t> ids;
    ids.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      at.emplace(candidates[i].id, i);
      ids.push_back(candidates[i].id);
    }
    std::sort(ids.begin(), ids.end());
    // Each candidate starts as holding no short word anywhere; its entry tells otherwise.
    std::vector<unsigned> none(shortWords.size(), 0u);
    shortWordColumns.assign(candidates.size(), none);
    constexpr std::size_t kChunk = 512;
    for (std::size_t from = 0; from < ids.size(); from += kChunk) {
      const std::size_t to = std::min(ids.size(), from + kChunk);
      Statement st(db, "SELECT id, " + SearchIndexColumnList() + " FROM " + kCharacterTable +
                           " WHERE id IN (" + IdList(ids, from, to) + ");");
      while (st.next()) {
        auto it = at.find(st.integer(0));
        if (it == at.end()) continue;
        for (std::size_t c = 0; c < kIndexedColumnCount; ++c) {
          const auto sig = static_cast<std::uint64_t>(st.integer(static_cast<int>(c) + 1));
          for (std::size_t k = 0; k < shortWords.size(); ++k)
            if ((sig & shortNeeds[k]) == shortNeeds[k]) shortWordColumns[it->second][k] |= 1u << c;
        }
      }
      if (!st.ok()) return std::nullopt;
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      Candidate& c = candidates[i];
      for (std::size_t k = 0; k < shortWords.size(); ++k) {
        const unsigned m = shortWordColumns[i][k];
        if (m == 0) c.everyWord = false;
        if (m & weights.longTexts) c.longTexts = true;
        for (std::size_t col = 0; col < kIndexedColumnCount; ++col)
          if (m & (1u << col)) c.words += weights.word[col];
      }
    }
  }

  // Many candidates of several words: the columns holding every word bound the whole text's
  // bonus loosely (two common words in a description), and loose bounds cost more scoring than
  // looking the whole text up does.
  const std::vector<std::string> phrasePieces = IndexablePieces(searchText);
  if (words.size() > 1 && candidates.size() > kTightenAbove && !phrasePieces.empty() &&
      phrasePieces.size() <= kMaxBoundPieces) {
    std::string e;
    for (const std::string& p : phrasePieces) e += (e.empty() ? "" : " AND ") + FtsPhrase(p, "");
    const std::string phraseQuoted = SqlQuote(e);
    std::unordered_map<std::int64_t, unsigned> holding;
    for (int k = 0; k < kTrigramPartitions; ++k) {
      const std::string table = TrigramTable(k);
      Statement st(db, "SELECT rowid, " + std::string(kColumnsFunction) + "(" + table + ") FROM " +
                           table + " WHERE " + table + " MATCH " + phraseQuoted + ";");
      if (!st.ok()) return std::nullopt;
      while (st.next()) {
        const std::optional<std::vector<unsigned>> masks =
            DecodeColumnMasks(st.blob(1), phrasePieces.size());
        if (!masks) return std::nullopt;
        unsigned m = kAllColumns;
        for (unsigned mask : *masks) m &= mask;
        holding[st.integer(0)] = m;
      }
      if (!st.ok()) return std::nullopt;
    }
    for (Candidate& c : candidates) {
      auto it = holding.find(c.id);
      c.phrase &= it == holding.end() ? 0u : it->second;
    }
  }

  std::vector<Bound> bounds;
  for (const Candidate& c : candidates) {
    double bound = c.words;
    for (std::size_t col = 0; col < kIndexedColumnCount; ++col)
      if (c.phrase & (1u << col)) bound += weights.phrase[col];
    if (c.everyWord || c.phrase != 0)
      bounds.push_back({bound, c.id, c.longTexts || (c.phrase & weights.longTexts) != 0});
  }
  return bounds;
}

// Bounds from the character table, for any text: a value may hold a word only if it holds all
// of the word's characters. The year is not in the table: a word that may be part of one
// counts the year's weight on every book.
std::optional<std::vector<Bound>> BoundsFromCharacters(CatalogDatabase& db,
                                                       std::string_view searchText) {
  const Weights& weights = ColumnWeights();
  std::vector<std::uint64_t> wordNeeds;
  std::vector<bool> yearWords;
  for (const std::string& word : SearchWords(searchText)) {
    wordNeeds.push_back(NeededCharacters(word));
    yearWords.push_back(CouldMatchAYear(word));
  }
  const std::uint64_t phraseNeed = NeededCharacters(searchText);
  std::vector<Bound> bounds;
  Statement st(db, "SELECT id, " + SearchIndexColumnList() + " FROM " + kCharacterTable + ";");
  if (!st.ok()) return std::nullopt;
  std::uint64_t sig[kIndexedColumnCount];
  while (st.next()) {
    for (std::size_t c = 0; c < kIndexedColumnCount; ++c)
      sig[c] = static_cast<std::uint64_t>(st.integer(static_cast<int>(c) + 1));
    double bound = 0;
    bool everyWord = true;
    bool longTexts = false;
    for (std::size_t w = 0; w < wordNeeds.size(); ++w) {
      bool anywhere = false;
      for (std::size_t c = 0; c < kIndexedColumnCount; ++c) {
        if ((sig[c] & wordNeeds[w]) == wordNeeds[w]) {
          bound += weights.word[c];
          anywhere = true;
          if (weights.longTexts & (1u << c)) longTexts = true;
        }
      }
      if (yearWords[w]) {
        bound += weights.year;
        anywhere = true;
      }
      everyWord = everyWord && anywhere;
    }
    bool phraseAnywhere = false;
    for (std::size_t c = 0; c < kIndexedColumnCount; ++c) {
      if ((weights.phraseColumns & (1u << c)) && (sig[c] & phraseNeed) == phraseNeed) {
        bound += weights.phrase[c];
        phraseAnywhere = true;
        if (weights.longTexts & (1u << c)) longTexts = true;
      }
    }
    if (everyWord || phraseAnywhere) bounds.push_back({bound, st.integer(0), longTexts});
  }
  if (!st.ok()) return std::nullopt;
  return bounds;
}

// The books of one group of equal bounds in title order (then id, as the plain query breaks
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
  std::optional<std::vector<Bound>> bounds = BoundsFromTrigrams(db, searchText);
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
