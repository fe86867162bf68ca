// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "import/book_metadata.h"

namespace quillery {

class ZipArchive;

// Fills the record from the CBZ comic archive file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadComicArchive(const std::string& path, BookMetadata& book);
// The same from an archive already open.
void ReadComicArchive(ZipArchive& archive, BookMetadata& book);

// The integer value of a ComicInfo number: leading blanks, an optional sign, then "$" and hex
// digits, "%" and binary digits, or decimal digits; the rest is ignored and no digits give 0.
std::int64_t ComicInteger(std::string_view text);

// A ComicInfo Year and Month as one date text: «2019» and «3» give «2019-03».
std::string ComicDate(std::string_view year, std::string_view month);

}  // namespace quillery
