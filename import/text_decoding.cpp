// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/text_decoding.h"

#include <cstdint>
#include <cstring>

#include "text/utf8.h"

namespace quillery {

std::string DecodeText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  // Older tools wrote package and ComicInfo documents in the Windows code page while leaving
  // the UTF-8 declaration in place. Read as UTF-8 those bytes would be lost or break the
  // parse; Windows-1252 maps every byte, so the titles and names survive as their authors saw
  // them.
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      out += ch;
    else if (c < 0xA0)
      AppendUtf8(out, Cp1252Character(c));
    else
      AppendUtf8(out, c);
  }
  return out;
}

std::string DecodeTextUpToZero(std::string_view bytes) {
  const void* zero = std::memchr(bytes.data(), 0, bytes.size());
  const std::size_t length =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data()) : bytes.size();
  return DecodeText(bytes.substr(0, length));
}

}  // namespace quillery
