#include "import/epub_reader.h"

namespace quillery {

void ReadEpub(const std::string& /*path*/, BookMetadata& /*book*/) {}

}  // namespace quillery
