#include "browse/search_query.h"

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

std::vector<BookEntry> QuerySearch(CatalogDatabase& db, std::string_view searchText) {
  return QuerySearchReference(db, searchText);
}

}  // namespace quillery
