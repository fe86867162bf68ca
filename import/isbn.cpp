// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/isbn.h"

#include "text/ascii.h"
#include "text/letter_case.h"

namespace quillery {

void SplitIsbn(BookMetadata& book) {
  const std::string key = AsciiLower(book.identifier);
  if (key.rfind("urn:isbn:", 0) == 0) {
    // Cut from the original, not the lowered key, so "URN:ISBN:12X" gives "12X" with its capital
    // kept.
    book.isbn = book.identifier.substr(9);
    book.identifier.clear();
  } else if (key.find("isbn") != std::string::npos) {
    // Only outer spaces go: " ISBN 12 " becomes "ISBN 12".
    book.isbn = TrimSpaces(book.identifier);
    book.identifier.clear();
  }
}

}  // namespace quillery
