#include "import/thumbnails.h"

namespace quillery {

std::optional<std::string> MakeThumbnail(const std::uint8_t* /*data*/, std::size_t /*size*/) {
  return std::nullopt;
}

}  // namespace quillery
