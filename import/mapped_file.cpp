/*
 * Maps a regular file read-only for the object's lifetime; when that cannot be done, the pointer
 * stays null and the size zero.
 */
#include "import/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillery {

MappedFile::MappedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // mmap rejects a zero length, so an empty file is left unmapped.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed below.
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at != MAP_FAILED) {
      // The readers walk the file front to back.
      ::madvise(at, size, MADV_SEQUENTIAL);
      data_ = static_cast<const std::uint8_t*>(at);
      size_ = size;
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace quillery
