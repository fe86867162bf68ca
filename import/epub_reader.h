#pragma once
#include <string>

#include "import/book_metadata.h"

namespace quillery {

// Fills the record from the EPUB file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadEpub(const std::string& path, BookMetadata& book);

}  // namespace quillery
