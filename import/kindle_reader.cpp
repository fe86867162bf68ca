#include "import/kindle_reader.h"

namespace quillery {

void ReadKindle(const std::string& /*path*/, BookMetadata& /*book*/) {}

}  // namespace quillery
