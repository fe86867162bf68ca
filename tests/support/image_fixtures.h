// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small real images written by the tests themselves with the reference libraries (libpng,
// libjpeg, libtiff) or, for BMP, byte by byte. Pixels are 3 bytes RGB or 4 bytes RGBA, top row
// first.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct jpeg_compress_struct;

namespace quillery::test {

using Bytes = std::vector<std::uint8_t>;

// A smooth test picture: red follows x, green follows y, blue both, so flips and channel swaps
// show, and lossy coding keeps it close.
Bytes PatternRgb(int width, int height);
// A smooth photo-like picture with fine noise (compresses like a real cover).
Bytes PhotoRgb(int width, int height, unsigned seed = 1);

struct PngOptions {
  int channels = 3;  // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA (pixels given in this layout)
  int bitDepth = 8;  // 8 or 16 (16 repeats each byte)
  bool interlaced = false;
  bool palette = false;  // channels 3 or 4: stored as a palette (with tRNS for 4)
};
Bytes WritePng(const Bytes& pixels, int width, int height, const PngOptions& options = {});

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  bool grayscale = false;  // pixels are RGB; stored as their green channel
  bool cmyk = false;       // pixels are RGB; stored as Adobe (inverted) CMYK
  // Anything else set on the compressor after the above (a scan script of its own, say).
  std::function<void(jpeg_compress_struct&)> tune = nullptr;
};
Bytes WriteJpeg(const Bytes& rgb, int width, int height, const JpegOptions& options = {});

struct TiffOptions {
  int channels = 3;      // 1, 3 or 4 (4: unassociated alpha)
  int compression = 1;   // a COMPRESSION_* value
  int rowsPerStrip = 0;  // 0: the library's default
  int tile = 0;          // > 0: tiles of this size instead of strips
};
Bytes WriteTiff(const Bytes& pixels, int width, int height, const TiffOptions& options = {});

struct BmpOptions {
  int bits = 24;        // 1, 4, 8 (palette), 16, 24, 32
  int headerSize = 40;  // 12, 40, 108 or 124
  bool topDown = false;
  bool bitfields = false;  // 16/32 bits: explicit masks (565 for 16; with alpha for 32)
};
// The pixels are RGB, or RGBA for 32 bits with bitfields. Palette images take their colours in
// order of first appearance (at most 2^bits of them).
Bytes WriteBmp(const Bytes& pixels, int width, int height, const BmpOptions& options = {});

}  // namespace quillery::test
