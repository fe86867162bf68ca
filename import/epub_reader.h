// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>
#include <string_view>

#include "import/book_metadata.h"

namespace quillery {

class ZipArchive;

// Fills the record from the EPUB file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadEpub(const std::string& path, BookMetadata& book);
// The same from an archive already open.
void ReadEpub(ZipArchive& archive, BookMetadata& book);

// The archive path of the EPUB's cover image, or an empty text.
std::string FindEpubCover(const std::string& path);
std::string FindEpubCover(ZipArchive& archive);

// A cover reference of the package document at packagePath, as an archive path: joined to the
// package's folder, "." and ".." applied and percent-escapes decoded, as a URL path would be.
std::string ResolveCoverPath(std::string_view packagePath, std::string_view reference);

}  // namespace quillery
