// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/text_normalise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input's length, so a read past the end is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)quillery::CleanDescription(text);
  (void)quillery::LanguageName(text);
  return 0;
}
