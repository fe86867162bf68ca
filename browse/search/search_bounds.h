// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which books may match a search text and how high each could score, from the derived data of
// catalog/search_index.h: the ranking (search_ranking.cpp) scores books from the highest bound
// down and stops once no book left could enter the list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_database.h"

namespace quillery {

// A candidate and the highest score it could reach.
struct Bound {
  double bound;
  std::int64_t id;
  bool longTexts;  // its description or notes may hold a word or the whole text
};

// Bounds from the trigram and pair indexes: which columns may hold each word's and the whole
// text's runs of three characters or more, and of exactly two. None when they cannot bound the
// text (no word they can look up, a word that may be part of a year) or a step fails.
std::optional<std::vector<Bound>> BoundsFromIndexes(CatalogDatabase& db,
                                                    std::string_view searchText);

// Bounds from the character table, for any text: a value may hold a word only if it holds all
// of the word's characters. None when a step fails.
std::optional<std::vector<Bound>> BoundsFromCharacters(CatalogDatabase& db,
                                                       std::string_view searchText);

// ids[from, to) as an SQL list ("1, 2, 3").
std::string IdList(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to);

}  // namespace quillery
