// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "import/pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = quillery::fuzz::InputPath("pdf");
  if (!quillery::fuzz::WriteInput(path, data, size)) return 0;
  quillery::BookMetadata book;
  quillery::ReadPdf(path, book);
  // Without the helper program beside it, ReadPdf draws nothing: the drawing is fuzzed here.
  quillery::RenderPdfFirstPage(path);
  return 0;
}
