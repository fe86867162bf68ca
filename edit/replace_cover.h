// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Replacing a book's thumbnail from a picked image file, without any window: the size rule,
// decoding, the fit into the editor's cover view, encoding and the UPDATE, written at once.
#include <cstdint>
#include <string>

#include "imaging/image_codec.h"

namespace quillery {

class CatalogDatabase;

struct CoverReplacement {
  enum class Status {
    TooLarge,    // empty, over 3 MiB, missing or a folder
    Unreadable,  // not an image the decoders read
    NotEncoded,  // resized but not encoded: nothing written
    NotStored,   // encoded, the UPDATE failed
    Stored,
  };
  Status status = Status::Unreadable;
  // The resized image, for the cover view (also when it was not stored).
  Image image;
};

// The replacement up to the UPDATE: the picked file checked, decoded, fitted and encoded.
// Ready to be written when `replacement.status` is NotStored; then `sql` is the UPDATE.
struct PreparedCover {
  CoverReplacement replacement;
  std::string sql;
};
PreparedCover PrepareCoverFromFile(const std::string& path, std::int64_t bookId);

// The whole replacement for one picked file. `db` may be null (nothing is stored then).
CoverReplacement ReplaceCoverFromFile(CatalogDatabase* db, const std::string& path,
                                      std::int64_t bookId);

}  // namespace quillery
