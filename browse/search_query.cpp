#include "browse/search_query.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "catalog/search_index.h"
#include "catalog/sql_text.h"

namespace quillery {

namespace {

// The pieces between which each word goes, eleven times: the score term and the word condition.
constexpr const char* kScorePieces[12] = {
    "( (CASE WHEN LOWER(title)       LIKE LOWER('%",
    "%') THEN 3.0 ELSE 0 END) + (CASE WHEN LOWER(author)      LIKE LOWER('%",
    "%') THEN 2.5 ELSE 0 END) + (CASE WHEN LOWER(description) LIKE LOWER('%",
    "%') THEN 3.0 ELSE 0 END) + (CASE WHEN LOWER(tags)        LIKE LOWER('%",
    "%') THEN 3.5 ELSE 0 END) + (CASE WHEN LOWER(genre)       LIKE LOWER('%",
    "%') THEN 1.5 ELSE 0 END) + (CASE WHEN LOWER(isbn)        LIKE LOWER('%",
    "%') THEN 1.5 ELSE 0 END) + (CASE WHEN strftime('%Y', date) LIKE ('%",
    "%') THEN 1.5 ELSE 0 END) + (CASE WHEN LOWER(identifier)  LIKE LOWER('%",
    "%') THEN 1.0 ELSE 0 END) + (CASE WHEN LOWER(language)    LIKE LOWER('%",
    "%') THEN 1.0 ELSE 0 END) + (CASE WHEN LOWER(rights)      LIKE LOWER('%",
    "%') THEN 1.0 ELSE 0 END) + (CASE WHEN LOWER(notes)       LIKE LOWER('%",
    "%') THEN 0.5 ELSE 0 END) )",
};
constexpr const char* kConditionPieces[12] = {
    "(LOWER(title)       LIKE LOWER('%",
    "%') OR LOWER(author)      LIKE LOWER('%",
    "%') OR LOWER(description) LIKE LOWER('%",
    "%') OR LOWER(tags)        LIKE LOWER('%",
    "%') OR LOWER(genre)       LIKE LOWER('%",
    "%') OR LOWER(isbn)        LIKE LOWER('%",
    "%') OR strftime('%Y', date) LIKE ('%",
    "%') OR LOWER(identifier)  LIKE LOWER('%",
    "%') OR LOWER(language)    LIKE LOWER('%",
    "%') OR LOWER(rights)      LIKE LOWER('%",
    "%') OR LOWER(notes)       LIKE LOWER('%",
    "%'))",
};

void AppendInterleaved(std::string& out, const char* const (&pieces)[12], const std::string& w) {
  out += pieces[0];
  for (int i = 1; i < 12; ++i) {
    out += w;
    out += pieces[i];
  }
}

void AppendEntry(CatalogDatabase& db, std::vector<BookEntry>& out) {
  BookEntry e;
  e.id = db.columnInteger64(0);
  e.type = db.columnText(1);
  e.title = db.columnText(2);
  e.author = db.columnText(3);
  e.publisher = db.columnText(4);
  e.genre = db.columnText(5);
  e.language = db.columnText(7);
  e.identifier = db.columnText(8);
  e.isbn = db.columnText(9);
  e.description = db.columnText(10);
  e.rights = db.columnText(11);
  e.date = db.columnText(12);
  e.copyright = db.columnText(13);
  e.number = db.columnInteger(14);
  e.count = db.columnInteger(15);
  e.rating = db.columnInteger(16);
  e.cost = db.columnReal(17);
  e.currency = db.columnText(18);
  out.push_back(std::move(e));
}

}  // namespace

std::string NormaliseSearchText(std::string_view fieldText) {
  std::string text;
  text.reserve(fieldText.size());
  for (std::size_t i = 0; i < fieldText.size(); ++i) {
    text += fieldText[i];
    if (fieldText[i] == ' ' && i + 1 < fieldText.size() && fieldText[i + 1] == ' ') ++i;
  }
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> SearchWords(std::string_view searchText) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= searchText.size()) {
    std::size_t end = searchText.find(' ', start);
    if (end == std::string_view::npos) end = searchText.size();
    if (end > start) words.emplace_back(searchText.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string SearchScoreSql(std::string_view searchText) {
  std::string score;
  for (const std::string& word : SearchWords(searchText)) {
    if (!score.empty()) score += " + ";
    AppendInterleaved(score, kScorePieces, SqlEscape(word));
  }
  const std::string p = SqlEscape(searchText);
  score += " + (CASE WHEN LOWER(title) LIKE LOWER('%" + p +
           "%') THEN 4.0 ELSE 0 END)  + (CASE WHEN LOWER(author) LIKE LOWER('%" + p +
           "%') THEN 3.5 ELSE 0 END)  + (CASE WHEN LOWER(description) LIKE LOWER('%" + p +
           "%') THEN 3.0 ELSE 0 END)  + (CASE WHEN LOWER(tags) LIKE LOWER('%" + p +
           "%') THEN 3.5 ELSE 0 END)";
  return score;
}

std::string SearchConditionSql(std::string_view searchText) {
  std::string words;
  for (const std::string& word : SearchWords(searchText)) {
    if (!words.empty()) words += " AND ";
    AppendInterleaved(words, kConditionPieces, SqlEscape(word));
  }
  const std::string p = SqlEscape(searchText);
  return "(" + words + ") OR (LOWER(title)       LIKE LOWER('%" + p +
         "%') OR LOWER(author)      LIKE LOWER('%" + p +
         "%') OR LOWER(description) LIKE LOWER('%" + p +
         "%') OR LOWER(tags)        LIKE LOWER('%" + p + "%'))";
}

namespace {
constexpr const char* kSearchColumns =
    "SELECT id, type, title, author, publisher, genre, imageData, language, identifier, isbn, "
    "description, rights, date, copyright, number, count, rating, cost, currency, (";
constexpr const char* kSearchTail = " ORDER BY score DESC, title ASC LIMIT 200;";
}  // namespace

std::string SearchSql(std::string_view searchText) {
  return kSearchColumns + SearchScoreSql(searchText) + ") AS score FROM books WHERE " +
         SearchConditionSql(searchText) + kSearchTail;
}

std::vector<BookEntry> QuerySearchReference(CatalogDatabase& db, std::string_view searchText) {
  std::vector<BookEntry> out;
  if (db.query(SearchSql(searchText))) {
    while (db.nextRow()) AppendEntry(db, out);
  }
  db.finishQuery();
  return out;
}

namespace {

// The number of code points of a valid UTF-8 text, or -1 when it is not valid UTF-8 (the index
// and LIKE might then disagree about where characters start, so such a text decides nothing).
int CodePoints(std::string_view s) {
  int count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || c == 0 || (len == 2 && c < 0xC2) || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    }
    i += len;
    ++count;
  }
  return count;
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

std::string FtsPhrase(const std::string& piece, const char* columns) {
  std::string q = columns;
  q += '"';
  for (char c : piece) {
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

std::string FtsRows(const std::string& matchExpression) {
  return "SELECT rowid FROM books_fts WHERE books_fts MATCH '" + SqlEscape(matchExpression) + "'";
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

  std::vector<std::string> phrase(phrasePieces.begin(),
                                  phrasePieces.begin() +
                                      static_cast<long>(std::min(phrasePieces.size(), kMaxPieces)));
  const std::string phraseQuery = FtsAll(phrase, "{title author description tags} : ");

  std::string candidates;
  if (yearWords.empty()) {
    candidates = FtsRows("(" + FtsAll(wordPieces, "") + ") OR (" + phraseQuery + ")");
  } else {
    // Compound selects run left to right: (words INTERSECT year words ...) UNION the whole text.
    if (!wordPieces.empty()) candidates = FtsRows(FtsAll(wordPieces, ""));
    for (const auto& [word, pieces] : yearWords) {
      if (!candidates.empty()) candidates += " INTERSECT ";
      candidates += "SELECT id FROM (SELECT rowid AS id FROM books_fts WHERE books_fts MATCH '" +
                    SqlEscape(FtsAll(pieces, "")) +
                    "' UNION SELECT id FROM books WHERE strftime('%Y', date) LIKE '%" +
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

std::vector<BookEntry> QuerySearch(CatalogDatabase& db, std::string_view searchText) {
  // Rank first, on the searched values alone; then read the fields of the (at most 200) books
  // found. A failure anywhere (a catalogue without the listing index, say) leaves the plain query.
  const std::optional<std::string> candidates =
      SearchIndexReady(db) ? SearchCandidatesSql(searchText) : std::nullopt;
  std::vector<std::int64_t> ids;
  bool ok = db.query(SearchRankingSql(searchText, candidates));
  if (ok) {
    while (db.nextRow()) ids.push_back(db.columnInteger64(0));
    ok = db.lastError().empty();
  }
  db.finishQuery();
  if (ok) {
    std::vector<BookEntry> found;
    if (!ids.empty()) {
      std::string sql = kFoundRows;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ", ";
        sql += std::to_string(ids[i]);
      }
      sql += ");";
      ok = db.query(sql);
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
