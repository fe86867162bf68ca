// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/book_metadata.h"

namespace quillery {

// Fills the record from the MOBI and AZW3 file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadKindle(const std::string& path, BookMetadata& book);

// Tests only: a function ReadKindle calls once the file is open and its size known, before the
// first read of its bytes (null for none). Lets a test change the file at that moment.
using KindleReadHook = void (*)();
void SetKindleReadHookForTesting(KindleReadHook hook);

// A run of bytes inside a file held in memory.
struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};

// Where the cover image lies in the bytes of a whole Kindle file, or nothing. Pure: any bytes
// are accepted, and nothing outside [data, data + size) is ever read.
std::optional<ByteRange> FindKindleCover(const std::uint8_t* data, std::size_t size);

// The text of one EXTH value as it is stored in the catalogue (before any normalisation).
std::string DecodeExthValue(const std::uint8_t* data, std::size_t size);

}  // namespace quillery
