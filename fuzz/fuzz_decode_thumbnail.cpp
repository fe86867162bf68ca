// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>
#include <string>

#include "browse/ui/browse_ui.h"

// Passes the raw fuzz bytes, zeros included, to the thumbnail decoder as text and ignores the
// result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)quillery::DecodeThumbnail(text);
  return 0;
}
