#include "import/comic_reader.h"

namespace quillery {

void ReadComicArchive(const std::string& /*path*/, BookMetadata& /*book*/) {}

}  // namespace quillery
