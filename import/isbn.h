// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "import/book_metadata.h"

namespace quillery {

// Moves an ISBN-like identifier from book.identifier into book.isbn: «urn:isbn:» and what
// follows it, or a trimmed identifier that mentions "isbn" (ignoring case).
void SplitIsbn(BookMetadata& book);

}  // namespace quillery
