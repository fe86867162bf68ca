// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/replace_cover.h"

#include <fstream>
#include <vector>

#include "catalog/catalog_database.h"
#include "edit/cover_rules.h"

namespace quillery {

// Does all the work that needs no database: checks, decodes, scales and encodes the picture, then
// builds the statement. `sql` is filled only when the status is NotStored; each earlier return
// leaves it unset.
PreparedCover PrepareCoverFromFile(const std::string& path, std::int64_t bookId) {
  using Status = CoverReplacement::Status;
  PreparedCover prepared;
  CoverReplacement& result = prepared.replacement;
  if (!CoverFileSizeAccepted(CoverFileSize(path))) {
    result.status = Status::TooLarge;
    return prepared;
  }
  // Read at most one byte past the limit: the file may have grown since it was measured.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kCoverFileLimit) + 1);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // gcount holds the bytes really read, even when the read stops early at the end of the file. A
  // file that could not be opened gives 0, which the check below refuses, as it does 3,145,729.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (!CoverFileSizeAccepted(static_cast<std::int64_t>(bytes.size()))) {
    result.status = Status::TooLarge;
    return prepared;
  }
  std::optional<Image> decoded = DecodeImage(bytes);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) {
    result.status = Status::Unreadable;
    return prepared;
  }
  const ImageSize size = FitCoverToBox(decoded->width, decoded->height);
  result.image = ResizeImage(*decoded, size.width, size.height);
  const std::optional<std::string> base64 =
      EncodeJpegBase64(result.image.rgb.data(), result.image.width, result.image.height);
  if (!base64) {
    result.status = Status::NotEncoded;
    return prepared;
  }
  // NotStored means ready but not yet written; ReplaceCoverFromFile changes it to Stored once the
  // statement has run.
  result.status = Status::NotStored;
  prepared.sql = CoverUpdateSql(*base64, bookId);
  return prepared;
}

CoverReplacement ReplaceCoverFromFile(CatalogDatabase* db, const std::string& path,
                                      std::int64_t bookId) {
  PreparedCover prepared = PrepareCoverFromFile(path, bookId);
  CoverReplacement& result = prepared.replacement;
  // With a null db or a failed statement the status stays NotStored, and the scaled image is still
  // returned.
  if (result.status == CoverReplacement::Status::NotStored && db && db->execute(prepared.sql))
    result.status = CoverReplacement::Status::Stored;
  // `result` is a reference into `prepared`, so without the move the image would be copied.
  return std::move(result);
}

}  // namespace quillery
