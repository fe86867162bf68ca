// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/base64.h"
#include "imaging/thumbnails.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  auto text = quillery::MakeThumbnail(copy);
  // Whatever is made must be stored text that decodes again.
  if (text && !quillery::DecodeBase64(*text)) __builtin_trap();
  return 0;
}
