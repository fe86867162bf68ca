#include "import/book_files.h"

namespace quillery {

std::optional<BookFileRecord> ReadBookFile(CatalogDatabase&, std::int64_t) { return std::nullopt; }

BookFileCheckResult CheckBookFiles(CatalogDatabase&, const std::vector<std::string>&,
                                   const std::function<void(std::int64_t, std::int64_t)>&,
                                   const std::atomic<bool>&) {
  return {};
}

std::vector<std::string> RememberedFolders(CatalogDatabase&) { return {}; }

std::string RescanBatch(CatalogDatabase&) { return {}; }

}  // namespace quillery
