// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/cover_rules.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "catalog/sql_text.h"

namespace quillery {

ImageSize FitCoverToBox(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  const ImageSize fitted = FitInBox(width, height, kCoverViewWidth, kCoverViewHeight);
  // For example, 4000 x 10 scales by 0.03 to 120 x 0.3; the height would round to 0 and is raised
  // to 1.
  return {std::max(1, fitted.width), std::max(1, fitted.height)};
}

std::int64_t CoverFileSize(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return -1;
  if (std::filesystem::is_directory(status)) return -2;
  // The size is a second look at the file, which may have gone since the status was read; that
  // also gives -1.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return -1;
  return static_cast<std::int64_t>(size);
}

// The lower bound also turns away an empty file and the -1 and -2 of CoverFileSize, so callers
// need no separate test for them.
bool CoverFileSizeAccepted(std::int64_t size) { return size >= 1 && size <= kCoverFileLimit; }

std::string CoverUpdateSql(std::string_view base64, std::int64_t id) {
  std::string sql = "UPDATE books SET imageData='";
  sql += SqlEscape(base64);
  sql += "' WHERE id=";
  sql += std::to_string(id);
  sql += ";";
  return sql;
}

}  // namespace quillery
