// SPDX-License-Identifier: GPL-3.0-or-later
// The search's SQL text, derived from the table of searched columns.
#include "browse/search/search.h"

#include "catalog/search_columns.h"
#include "catalog/sql_text.h"
#include "catalog/unicode_text.h"

namespace quillery {

namespace {

// A column's test without the padding that lines up the LIKEs, as the whole-text bonus writes it.
std::string Unpadded(const char* piece) {
  std::string out;
  for (const char* c = piece; *c; ++c) {
    if (*c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += *c;
  }
  return out;
}

// "(CASE WHEN <test> <w>%') THEN <weight> ELSE 0 END)"
std::string ScoreCase(const std::string& test, const std::string& w, const char* weight) {
  return "(CASE WHEN " + test + w + "%') THEN " + weight + " ELSE 0 END)";
}

std::string WordScore(const std::string& w) {
  std::string out = "( ";
  for (std::size_t i = 0; i < kSearchedColumnCount; ++i) {
    if (i) out += " + ";
    out += ScoreCase(kSearchedColumns[i].piece, w, kSearchedColumns[i].wordWeight);
  }
  return out + " )";
}

// Any of the columns (all, or those the whole text scores in) holds the text.
std::string AnyColumnHolds(const std::string& w, bool phraseColumnsOnly) {
  std::string out = "(";
  bool first = true;
  for (const SearchedColumn& c : kSearchedColumns) {
    if (phraseColumnsOnly && !c.phraseWeight) continue;
    if (!first) out += " OR ";
    first = false;
    out += c.piece + w + "%')";
  }
  return out + ")";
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
  // Lowered by the same simple case folding that like() compares with, so lowering never
  // changes what the text finds (a full lower-casing would turn «İ» into «i», which no longer
  // matches the «İ» of a title). Bytes of ill-formed UTF-8 stay as they are.
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = ReadCharacter(text, i);
    const char32_t f = FoldCharacter(c);
    if (IsIllFormedByte(c) || f == c) {
      lowered.append(text, start, i - start);
    } else if (f < 0x80) {
      lowered += static_cast<char>(f);
    } else {
      lowered += FoldCase(text.substr(start, i - start));
    }
  }
  return lowered;
}

// Each word adds terms to one SQL expression, and SQLite refuses an expression deeper than a
// thousand levels; a pasted page of text searches by its first words instead of failing.
constexpr std::size_t kMaxSearchWords = 100;

std::vector<std::string> SearchWords(std::string_view searchText) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= searchText.size() && words.size() < kMaxSearchWords) {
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
    score += WordScore(SqlEscape(word));
  }
  const std::string p = SqlEscape(searchText);
  bool first = true;
  for (const SearchedColumn& c : kSearchedColumns) {
    if (!c.phraseWeight) continue;
    score += first ? " + " : "  + ";
    first = false;
    score += ScoreCase(Unpadded(c.piece), p, c.phraseWeight);
  }
  return score;
}

std::string SearchConditionSql(std::string_view searchText) {
  std::string words;
  for (const std::string& word : SearchWords(searchText)) {
    if (!words.empty()) words += " AND ";
    words += AnyColumnHolds(SqlEscape(word), false);
  }
  return "(" + words + ") OR " + AnyColumnHolds(SqlEscape(searchText), true);
}

namespace {
constexpr const char* kSearchColumns =
    "SELECT id, type, title, author, publisher, genre, imageData, language, identifier, isbn, "
    "description, rights, date, copyright, number, count, rating, cost, currency, (";
}  // namespace

std::string SearchSql(std::string_view searchText) {
  return kSearchColumns + SearchScoreSql(searchText) + ") AS score FROM books WHERE " +
         SearchConditionSql(searchText) + kSearchTail;
}

}  // namespace quillery
