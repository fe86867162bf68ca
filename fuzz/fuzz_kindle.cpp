// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "import/kindle_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cover search must stay inside the bytes it is given: a copy of exactly their length
  // lets the address checker see any read past the end.
  std::vector<std::uint8_t> copy(data, data + size);
  if (auto range = quillery::FindKindleCover(copy.data(), copy.size())) {
    if (range->start > copy.size() || range->length > copy.size() - range->start) __builtin_trap();
  }
  const std::string path = quillery::fuzz::InputPath("mobi");
  if (!quillery::fuzz::WriteInput(path, data, size)) return 0;
  quillery::BookMetadata book;
  quillery::ReadKindle(path, book);
  return 0;
}
