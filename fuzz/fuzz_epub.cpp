// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>

#include "import/epub_reader.h"
#include "import/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes are read in place: no file, and the same archive object serves both readers, as
  // one opening serves the whole of a book in the import.
  quillery::ZipArchive archive(data, size);
  quillery::BookMetadata book;
  quillery::ReadEpub(archive, book);
  (void)quillery::FindEpubCover(archive);
  return 0;
}
