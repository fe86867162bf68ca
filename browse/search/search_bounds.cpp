// SPDX-License-Identifier: GPL-3.0-or-later
// The search's candidates and bounds: which books may hold a text, and how high each could score.
#include "browse/search/search_bounds.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "browse/search/search.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "catalog/statement.h"
#include "catalog/unicode_text.h"
#include "text/utf8.h"

namespace quillery {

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

// The pairs of a LIKE pattern between its wildcards (runs of exactly two characters), as the pair
// index's tokens: every text LIKE '%pattern%' matches holds each pair, as LIKE folds it.
std::vector<std::string> PairPieces(std::string_view pattern) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find_first_of("%_", start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view piece = pattern.substr(start, end - start);
    if (CodePoints(piece) == 2) {
      if (std::optional<std::string> token = PairToken(piece)) tokens.push_back(std::move(*token));
    }
    start = end + 1;
  }
  return tokens;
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

}  // namespace

std::string IdList(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
  std::string list;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) list += ", ";
    list += std::to_string(ids[i]);
  }
  return list;
}

// Bounds from the trigram and pair indexes: which columns may hold each word's and the whole
// text's runs.
std::optional<std::vector<Bound>> BoundsFromIndexes(CatalogDatabase& db,
                                                    std::string_view searchText) {
  const Weights& weights = ColumnWeights();
  // The runs the trigram index can look up (three characters or more) and the pairs the pair
  // index can (runs of exactly two), each numbered as the phrases of its expression in order.
  std::vector<std::string> pieces;
  std::vector<std::string> pairs;
  std::vector<std::vector<int>> trigramRuns, pairRuns;  // per word
  for (const std::string& word : SearchWords(searchText)) {
    // A word that may be part of a year could match through the date, which is not indexed.
    if (CouldMatchAYear(word)) return std::nullopt;
    std::vector<int> runs;
    for (const std::string& p : IndexablePieces(word)) {
      runs.push_back(static_cast<int>(pieces.size()));
      pieces.push_back(p);
    }
    trigramRuns.push_back(std::move(runs));
    runs.clear();
    for (const std::string& token : PairPieces(word)) {
      runs.push_back(static_cast<int>(pairs.size()));
      pairs.push_back(token);
    }
    pairRuns.push_back(std::move(runs));
  }
  // Every run of a candidate's masks: the trigram runs first, then the pairs.
  std::vector<std::vector<int>> words;  // per word its runs; none: the indexes cannot tell
  bool anyIndexable = false;
  for (std::size_t w = 0; w < trigramRuns.size(); ++w) {
    std::vector<int> runs = trigramRuns[w];
    for (int r : pairRuns[w]) runs.push_back(static_cast<int>(pieces.size()) + r);
    anyIndexable = anyIndexable || !runs.empty();
    words.push_back(std::move(runs));
  }
  const std::size_t wordPieces = pieces.size() + pairs.size();
  // A column that holds the whole text holds every run of every word, so the columns holding
  // all of them bound the whole text's bonus. Looking the whole text up as well would tighten
  // that bound a little, at the price of reading the commonest trigrams (" he", "the") again.
  std::vector<int> phrase;
  for (std::size_t i = 0; i < wordPieces; ++i) phrase.push_back(static_cast<int>(i));
  // A book the text finds holds every run of the words the index can look up (whether each word
  // is somewhere or the whole text is in one column); the expression asks for exactly that, so
  // no book it leaves out can be found.
  if (!anyIndexable || phrase.empty() || wordPieces > kMaxBoundPieces) return std::nullopt;
  auto allOf = [&](const std::vector<std::string>& runs) {
    std::string e;
    for (const std::string& run : runs) {
      if (!e.empty()) e += " AND ";
      e += FtsPhrase(run, "");
    }
    return "(" + e + ")";
  };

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
  auto addCandidate = [&](std::int64_t id, const std::vector<unsigned>& masks) {
    auto columnsHolding = [&](const std::vector<int>& runs) {
      unsigned m = kAllColumns;
      for (int r : runs) m &= masks[static_cast<std::size_t>(r)];
      return m;
    };
    Candidate c{id, 0, true, false, columnsHolding(phrase) & weights.phraseColumns};
    for (const std::vector<int>& runs : words) {
      if (runs.empty()) continue;  // bounded below, from the character table
      const unsigned m = columnsHolding(runs);
      if (m == 0) c.everyWord = false;
      if (m & weights.longTexts) c.longTexts = true;
      for (std::size_t col = 0; col < kIndexedColumnCount; ++col)
        if (m & (1u << col)) c.words += weights.word[col];
    }
    candidates.push_back(c);
  };
  // Each partition's rows holding every run: the trigram index's, then among them (or alone,
  // for a text of pairs only) the pair index's.
  auto matching = [&](const std::string& table, const std::vector<std::string>& runs) {
    return "SELECT rowid, " + std::string(kColumnsFunction) + "(" + table + ") FROM " + table +
           " WHERE " + table + " MATCH " + SqlQuote(allOf(runs)) + ";";
  };
  std::unordered_map<std::int64_t, std::vector<unsigned>> trigramMasks;
  for (int k = 0; k < kTrigramPartitions; ++k) {
    trigramMasks.clear();
    if (!pieces.empty()) {
      Statement st(db, matching(TrigramTable(k), pieces));
      if (!st.ok()) return std::nullopt;
      while (st.next()) {
        std::optional<std::vector<unsigned>> masks = DecodeColumnMasks(st.blob(1), pieces.size());
        if (!masks) return std::nullopt;
        if (pairs.empty()) {
          addCandidate(st.integer(0), *masks);
        } else {
          trigramMasks.emplace(st.integer(0), std::move(*masks));
        }
      }
      if (!st.ok()) return std::nullopt;
      if (trigramMasks.empty()) continue;
    }
    if (!pairs.empty()) {
      Statement st(db, matching(PairTable(k), pairs));
      if (!st.ok()) return std::nullopt;
      std::vector<unsigned> masks;
      while (st.next()) {
        const std::optional<std::vector<unsigned>> pairMasks =
            DecodeColumnMasks(st.blob(1), pairs.size());
        if (!pairMasks) return std::nullopt;
        masks.clear();
        if (!pieces.empty()) {
          auto it = trigramMasks.find(st.integer(0));
          if (it == trigramMasks.end()) continue;
          masks = it->second;
        }
        masks.insert(masks.end(), pairMasks->begin(), pairMasks->end());
        addCandidate(st.integer(0), masks);
      }
      if (!st.ok()) return std::nullopt;
    }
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

}  // namespace quillery
