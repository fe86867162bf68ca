#pragma once
// A whole file mapped read-only, for readers that look at a book's bytes directly: only the
// pages they touch are brought in, and the kernel can drop them again, so a file of gigabytes
// never needs as much memory of ours.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillery {

class MappedFile {
 public:
  // Empty when the file cannot be opened or mapped, is not a regular file, or is empty.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quillery
