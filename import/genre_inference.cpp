// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/genre_inference.h"

#include <utility>

#include "text/ascii.h"

namespace quillery {

std::string InferGenre(std::string_view subject) {
  // Order matters: the first keyword found decides, so war and conflict words rank above every
  // other genre while plain history and biography come only after all the others.
  static constexpr std::pair<std::string_view, std::string_view> kKeywords[] = {
      {"war", "History"},
      {"military", "History"},
      {"wwii", "History"},
      {"conflict", "History"},
      {"battle", "History"},
      {"20th century", "History"},
      {"sci-fi", "Science Fiction"},
      {"science fiction", "Science Fiction"},
      {"space", "Science Fiction"},
      {"alien", "Science Fiction"},
      {"future", "Science Fiction"},
      {"romance", "Romance"},
      {"love", "Romance"},
      {"relationship", "Romance"},
      {"thriller", "Thriller"},
      {"suspense", "Thriller"},
      {"crime", "Thriller"},
      {"detective", "Thriller"},
      {"mystery", "Thriller"},
      {"fantasy", "Fantasy"},
      {"magic", "Fantasy"},
      {"mythology", "Fantasy"},
      {"epic", "Fantasy"},
      {"history", "History"},
      {"biography", "History"},
      {"memoir", "History"},
      {"horror", "Horror"},
      {"ghost", "Horror"},
      {"vampire", "Horror"},
  };
  const std::string key = AsciiLower(TrimSpaces(subject));
  for (const auto& [keyword, genre] : kKeywords)
    if (key.find(keyword) != std::string::npos) return std::string(genre);
  return std::string(subject);
}

}  // namespace quillery
