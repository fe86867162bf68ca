// SPDX-License-Identifier: GPL-3.0-or-later
// Both PNG decoding routes on the same bytes. The whole-buffer route exists for speed only:
// any difference from libspng alone in success, size, row count or pixels is a finding, but
// for the one the whole-buffer route owns to (libdeflate decodes the length and distance codes
// DEFLATE reserves, which zlib refuses), told apart by asking zlib itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "imaging/pixel_sink.h"
#include "imaging/png_decode.h"

namespace {

using quillery::ImageSize;
using quillery::detail::PixelSink;
using quillery::detail::PngRoute;

// Keeps a hash of the rows rather than the rows: the largest accepted image would not fit twice.
class HashingSink : public PixelSink {
 public:
  bool Frame(int w, int h, bool a) noexcept override {
    width = w;
    height = h;
    alpha = a;
    rowBytes = static_cast<std::size_t>(w) * (a ? 4 : 3);
    return true;
  }
  bool Row(const std::uint8_t* pixels) noexcept override {
    for (std::size_t i = 0; i < rowBytes; ++i) hash = (hash ^ pixels[i]) * 1099511628211ull;
    ++rows;
    return true;
  }
  int width = 0, height = 0, rows = 0;
  bool alpha = false;
  std::size_t rowBytes = 0;
  std::uint64_t hash = 14695981039346656037ull;

 protected:
  std::optional<ImageSize> OnStart(int w, int h) noexcept override { return ImageSize{w, h}; }
};

// The image data of the file's IDAT chunks, joined, as zlib would be given it.
std::vector<std::uint8_t> JoinedIdat(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> joined;
  for (std::size_t at = 8; at + 12 <= size;) {
    const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                               (std::size_t{data[at + 2]} << 8) | std::size_t{data[at + 3]};
    if (length > size - at - 12) break;
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) {
      joined.insert(joined.end(), data + at + 8, data + at + 8 + length);
    }
    at += 12 + length;
  }
  return joined;
}

// Whether zlib refuses the image data for a code DEFLATE reserves, the one case where the two
// routes are known to part.
bool ZlibRefusesAReservedCode(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> in = JoinedIdat(data, size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::uint8_t out[65536];
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = out;
    z.avail_out = sizeof out;
    status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool reserved = status == Z_DATA_ERROR && z.msg != nullptr &&
                        (std::strcmp(z.msg, "invalid literal/length code") == 0 ||
                         std::strcmp(z.msg, "invalid distance code") == 0);
  inflateEnd(&z);
  return reserved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return 0;
  HashingSink best, spng;
  const bool okBest = quillery::detail::DecodePngRouted(data, size, best, PngRoute::kBest);
  const bool okSpng = quillery::detail::DecodePngRouted(data, size, spng, PngRoute::kLibspngOnly);
  if (okBest != okSpng || best.width != spng.width || best.height != spng.height ||
      best.alpha != spng.alpha || best.rows != spng.rows || best.hash != spng.hash) {
    if (okBest && !okSpng && ZlibRefusesAReservedCode(data, size)) return 0;
    __builtin_trap();
  }
  return 0;
}
