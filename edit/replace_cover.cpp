// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/replace_cover.h"

#include <fstream>
#include <vector>

#include "catalog/catalog_database.h"
#include "edit/cover_rules.h"

namespace quillery {

CoverReplacement ReplaceCoverFromFile(CatalogDatabase* db, const std::string& path,
                                      std::int64_t bookId) {
  using Status = CoverReplacement::Status;
  CoverReplacement result;
  if (!CoverFileSizeAccepted(CoverFileSize(path))) {
    result.status = Status::TooLarge;
    return result;
  }
  // Read at most one byte past the limit: the file may have grown since it was measured.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kCoverFileLimit) + 1);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (!CoverFileSizeAccepted(static_cast<std::int64_t>(bytes.size()))) {
    result.status = Status::TooLarge;
    return result;
  }
  std::optional<Image> decoded = DecodeImage(bytes);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) {
    result.status = Status::Unreadable;
    return result;
  }
  const ImageSize size = FitCoverToBox(decoded->width, decoded->height);
  result.image = ResizeImage(*decoded, size.width, size.height);
  const std::optional<std::string> base64 =
      EncodeJpegBase64(result.image.rgb.data(), result.image.width, result.image.height);
  if (!base64) {
    result.status = Status::NotEncoded;
    return result;
  }
  result.status =
      db && db->execute(CoverUpdateSql(*base64, bookId)) ? Status::Stored : Status::NotStored;
  return result;
}

}  // namespace quillery
