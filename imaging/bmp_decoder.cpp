// SPDX-License-Identifier: GPL-3.0-or-later
// Windows and OS/2 bitmaps: the core (12-byte), info (40-byte) and later (52 to 124-byte)
// headers; 1, 4 and 8 bits with a palette, 16 and 32 bits with or without bit masks, 24 bits;
// bottom-up and top-down rows. Compressed (run-length, embedded JPEG or PNG) bitmaps are not
// read. Every offset and size is checked against the data before it is used.
#include <algorithm>
#include <bit>
#include <new>
#include <vector>

#include "imaging/pixel_sink.h"

namespace quillery::detail {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// One channel of a packed pixel, widened to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t Get(std::uint32_t pixel) const {
    if (max == 0) return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

}  // namespace

bool DecodeBmp(const std::uint8_t* data, std::size_t size, PixelSink& sink) {
  if (size < 14 + 12 || data[0] != 'B' || data[1] != 'M') return false;
  const std::uint64_t pixelOffset = Le32(data + 10);
  const std::uint64_t headerSize = Le32(data + 14);
  if (headerSize < 12 || 14 + headerSize > size) return false;
  const std::uint8_t* h = data + 14;

  std::int64_t width = 0, height = 0;
  std::uint32_t bits = 0, compression = kBiRgb, coloursUsed = 0;
  std::uint64_t paletteEntry = 4;
  if (headerSize == 12) {
    width = Le16(h + 4);
    height = Le16(h + 6);  // unsigned here: core bitmaps are always bottom-up
    bits = Le16(h + 10);
    paletteEntry = 3;
  } else if (headerSize >= 16) {
    width = static_cast<std::int32_t>(Le32(h + 4));
    height = static_cast<std::int32_t>(Le32(h + 8));
    bits = Le16(h + 14);
    if (headerSize >= 20) compression = Le32(h + 16);
    if (headerSize >= 36) coloursUsed = Le32(h + 32);
  } else {
    return false;
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;

  // Bit masks sit right after the 40-byte header, or inside the longer headers at the same place.
  std::uint64_t paletteStart = 14 + headerSize;
  Channel red, green, blue, alpha;
  if (bits == 16) {
    red = Channel(0x7C00), green = Channel(0x03E0), blue = Channel(0x001F);
  } else if (bits == 32) {
    red = Channel(0xFF0000), green = Channel(0xFF00), blue = Channel(0xFF);
  }
  if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
    if (bits != 16 && bits != 32) return false;
    const bool withAlpha = compression == kBiAlphaBitfields || headerSize >= 56;
    const std::uint64_t maskBytes = withAlpha ? 16 : 12;
    if (14 + 40 + maskBytes > size) return false;
    red = Channel(Le32(data + 54));
    green = Channel(Le32(data + 58));
    blue = Channel(Le32(data + 62));
    if (withAlpha) alpha = Channel(Le32(data + 66));
    if (headerSize < 40 + maskBytes) paletteStart = 14 + 40 + maskBytes;
  } else if (compression != kBiRgb) {
    return false;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;

  if (!sink.Start(width, height)) return false;
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(height);
  if (pixelOffset < paletteStart || pixelOffset > size || pixelBytes > size - pixelOffset)
    return false;

  try {
    std::vector<Colour> palette;
    if (bits <= 8) {
      std::uint64_t entries = coloursUsed != 0 ? coloursUsed : (std::uint64_t{1} << bits);
      entries = std::min<std::uint64_t>(
          {entries, std::uint64_t{256}, (pixelOffset - paletteStart) / paletteEntry});
      palette.resize(256);  // indices past the stored table read as black
      for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint8_t* e = data + paletteStart + i * paletteEntry;
        palette[i] = {e[2], e[1], e[0]};
      }
    }

    // An alpha mask over pixels that are all 0 there means the writer did not use it.
    bool hasAlpha = false;
    if (alpha.mask != 0) {
      for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(height) && !hasAlpha; ++y) {
        const std::uint8_t* p = data + pixelOffset + y * stride;
        for (std::int64_t x = 0; x < width; ++x) {
          const std::uint32_t v = bits == 32 ? Le32(p + 4 * x) : Le16(p + 2 * x);
          if ((v & alpha.mask) != 0) {
            hasAlpha = true;
            break;
          }
        }
      }
    }

    const int channels = hasAlpha ? 4 : 3;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels);
    if (!sink.Frame(static_cast<int>(width), static_cast<int>(height), hasAlpha)) return false;
    for (std::int64_t y = 0; y < height; ++y) {
      const std::int64_t stored = topDown ? y : height - 1 - y;
      const std::uint8_t* p = data + pixelOffset + static_cast<std::uint64_t>(stored) * stride;
      std::uint8_t* out = row.data();
      for (std::int64_t x = 0; x < width; ++x, out += channels) {
        switch (bits) {
          case 1:
          case 4:
          case 8: {
            const std::uint64_t bit = static_cast<std::uint64_t>(x) * bits;
            const unsigned index = (p[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            const Colour c = palette[index];
            out[0] = c.r, out[1] = c.g, out[2] = c.b;
            break;
          }
          case 24:
            out[0] = p[3 * x + 2], out[1] = p[3 * x + 1], out[2] = p[3 * x];
            break;
          default: {
            const std::uint32_t v = bits == 32 ? Le32(p + 4 * x) : Le16(p + 2 * x);
            out[0] = red.Get(v), out[1] = green.Get(v), out[2] = blue.Get(v);
            if (hasAlpha) out[3] = alpha.Get(v);
            break;
          }
        }
      }
      if (!sink.Row(row.data())) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quillery::detail
