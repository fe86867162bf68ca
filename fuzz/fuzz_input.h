// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Kindle and PDF readers open books by path, as the import does; each fuzz input for them is
// written to one file per process and read back through the same code.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillery::fuzz {

inline std::string InputPath(const char* extension) {
  static const std::string path = [extension] {
    const char* dir = std::getenv("TMPDIR");
    std::string base = (dir && *dir) ? dir : "/tmp";
    return base + "/quillery-fuzz-" + std::to_string(::getpid()) + "." + extension;
  }();
  return path;
}

// False when the file could not be written (the input is then skipped).
inline bool WriteInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace quillery::fuzz
