#include "import/pdf_reader.h"

namespace quillery {

void ReadPdf(const std::string& /*path*/, BookMetadata& /*book*/) {}

}  // namespace quillery
