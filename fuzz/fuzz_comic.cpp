#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "import/comic_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = quillery::fuzz::InputPath("cbz");
  if (!quillery::fuzz::WriteInput(path, data, size)) return 0;
  quillery::BookMetadata book;
  quillery::ReadComicArchive(path, book);
  return 0;
}
