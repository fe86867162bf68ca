// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One book on its way from a format reader to the catalogue. Each field is named after its
// column of `books`; the driver fills defaults and applies length limits, readers never do.
#include <cstdint>
#include <string>
#include <vector>

namespace quillery {

struct BookMetadata {
  std::string type;  // the file's extension in lower case: epub, cbz, pdf, mobi or azw3
  std::string title;
  std::string author;
  std::string publisher;
  std::string genre;
  std::string language;
  std::string identifier;
  std::string isbn;
  std::string rights;
  std::string date;
  std::string description;
  std::string copyright;
  std::int64_t number = 0;
  std::int64_t count = 0;
  std::vector<std::uint8_t> coverBytes;  // the cover exactly as stored in the book file
};

}  // namespace quillery
