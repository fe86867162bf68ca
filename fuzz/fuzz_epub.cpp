#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "import/epub_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = quillery::fuzz::InputPath("epub");
  if (!quillery::fuzz::WriteInput(path, data, size)) return 0;
  quillery::BookMetadata book;
  quillery::ReadEpub(path, book);
  (void)quillery::FindEpubCover(path);
  return 0;
}
