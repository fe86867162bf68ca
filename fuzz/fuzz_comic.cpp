// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>

#include "import/comic_reader.h"
#include "import/zip_archive.h"

// Feeds each fuzz input to the comic reader as an archive in memory, to find bytes that break it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillery::ZipArchive archive(data, size);
  quillery::BookMetadata book;
  quillery::ReadComicArchive(archive, book);
  return 0;
}
