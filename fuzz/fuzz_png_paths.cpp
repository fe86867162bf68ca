// SPDX-License-Identifier: GPL-3.0-or-later
// Both PNG decoding routes on the same bytes. The whole-buffer route exists for speed only:
// any difference from libspng alone in success, size, row count or pixels is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return 0;
  HashingSink best, spng;
  const bool okBest = quillery::detail::DecodePngRouted(data, size, best, PngRoute::kBest);
  const bool okSpng = quillery::detail::DecodePngRouted(data, size, spng, PngRoute::kLibspngOnly);
  if (okBest != okSpng || best.width != spng.width || best.height != spng.height ||
      best.alpha != spng.alpha || best.rows != spng.rows || best.hash != spng.hash) {
    __builtin_trap();
  }
  return 0;
}
