// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Realistic catalogue texts for the benchmarks that generate large catalogues: names, genres,
// languages and pseudo-words drawn so that a few words are common and most are rare.
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quillery_bench {

inline const char* const kCommon[] = {
    "the",    "of",     "and",     "a",       "to",     "in",     "is",       "was",   "his",
    "her",    "that",   "with",    "for",     "on",     "as",     "by",       "from",  "at",
    "an",     "their",  "who",     "this",    "which",  "one",    "new",      "world", "life",
    "story",  "love",   "war",     "night",   "house",  "city",   "time",     "death", "dark",
    "last",   "first",  "secret",  "king",    "queen",  "empire", "river",    "stone", "fire",
    "shadow", "garden", "journey", "letters", "winter", "summer", "daughter", "son",   "family"};
inline const char* const kFirst[] = {
    "Anna",  "John", "Maria", "Peter",  "Elena", "David", "Sofia", "James",  "Laura", "Ivan",
    "Chloe", "Omar", "Yuki",  "Hannah", "Lucas", "Emma",  "Noah",  "Olivia", "Liam",  "Mia"};
inline const char* const kLast[] = {"Smith",   "Novak",  "Garcia",  "Rossi",  "Muller", "Kowalski",
                                    "Dubois",  "Tanaka", "O'Brien", "Jensen", "Silva",  "Nguyen",
                                    "Herbert", "Zola",   "Brown",   "Weber",  "Costa",  "Ivanova"};
inline const char* const kGenres[] = {"Fiction", "Fantasy", "Science Fiction", "History",
                                      "Romance", "Mystery", "Biography",       "Poetry",
                                      "Comics",  "Travel"};
inline const char* const kLanguages[] = {"English", "French", "German", "Spanish", "Italian"};

// Real words holding pairs of common letters that rarely meet ("yu", "zz", "qx", "o'"): about
// one word in 4,000 is one of them, so each is found in a few rows in a thousand, as in a real
// library, where such a pair is never absent but always rare.
inline const char* const kRarePairs[] = {"yurt",   "bayou",   "jazz", "puzzle",   "fizzy",
                                         "qx-220", "o'clock", "o'er", "yuletide", "buzzard"};

// Pseudo-words built from syllables, drawn with a Zipf-like skew so a few are common and most
// are rare, as in real descriptions.
class Words {
 public:
  explicit Words(std::mt19937& rng) : rng_(rng) {
    const char* syll[] = {"ka",  "lo",  "mi",  "ren", "tor", "va",  "qui", "sel", "dan", "fe",
                          "gro", "hul", "ish", "jor", "nu",  "pra", "sto", "wen", "xa",  "zu"};
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int k = 0; k < n; ++k) w += syll[rng_() % 20];
      vocab_.push_back(w);
    }
  }
  std::string Word() {
    if (rng_() % 4000 == 0) return kRarePairs[rng_() % std::size(kRarePairs)];
    if (rng_() % 2 == 0) return kCommon[rng_() % std::size(kCommon)];
    const double u = (rng_() % 1000000) / 1000000.0;
    return vocab_[static_cast<std::size_t>(vocab_.size() * u * u * u)];
  }
  std::string Text(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      out += Word();
    }
    return out;
  }

 private:
  std::mt19937& rng_;
  std::vector<std::string> vocab_;
};

}  // namespace quillery_bench
