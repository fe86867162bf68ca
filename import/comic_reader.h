#pragma once
#include <string>

#include "import/book_metadata.h"

namespace quillery {

// Fills the record from the CBZ comic archive file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadComicArchive(const std::string& path, BookMetadata& book);

}  // namespace quillery
