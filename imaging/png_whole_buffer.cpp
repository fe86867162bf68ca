// SPDX-License-Identifier: GPL-3.0-or-later
// The whole-buffer PNG path (see png_decode.h): the IDAT stream inflated at once with
// libdeflate and unfiltered here.
//
// It runs after libspng has read and accepted everything up to the first IDAT chunk and the first
// filter byte, so only the IDAT chunks and the stream in them are looked at here. Every check
// that fails means "let libspng do it", never "the PNG is bad": libspng then goes on from where
// it stopped (nothing here touches its state) and decides as it always did. Rows reach the sink
// only once the whole image is known to decode.
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/pixel_sink.h"
#include "imaging/png_decode.h"

namespace quillery::detail {

namespace {

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The longest chunk libspng accepts.
constexpr std::uint32_t kMaxPngChunkLength = 0x7fffffff;

// The compressed stream as libspng would read it: the first IDAT chunk and each IDAT chunk
// right after it, as long as the chunk lies whole in the buffer (libspng reads whole chunks, so
// it could not use a cut one either). Empty when the first IDAT is not where it should be.
struct IdatStream {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> joined;  // used when the stream spans several chunks
};

bool GatherIdat(const std::uint8_t* data, std::size_t size, IdatStream& stream) {
  std::size_t pos = 8;  // after the signature; IHDR is the first chunk
  // Chunks before the first IDAT were accepted by libspng; only their lengths matter here.
  for (;;) {
    if (pos > size || size - pos < 8) return false;
    const std::uint32_t length = ReadBigEndian32(data + pos);
    if (length > kMaxPngChunkLength) return false;
    if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) break;
    if (size - pos - 8 < std::uint64_t{length} + 4) return false;
    pos += 12 + std::size_t{length};
  }
  std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
  std::size_t total = 0;
  for (;;) {
    const std::uint32_t length = ReadBigEndian32(data + pos);
    if (size - pos - 8 < length) break;
    pieces.emplace_back(data + pos + 8, length);
    total += length;
    pos += 8 + std::size_t{length};
    // The next chunk counts if its CRC field, header and data are all there.
    if (size - pos < 12) break;
    const std::uint8_t* next = data + pos + 4;
    if (std::memcmp(next + 4, "IDAT", 4) != 0 || ReadBigEndian32(next) > kMaxPngChunkLength) break;
    pos += 4;
  }
  if (pieces.empty()) return false;
  if (pieces.size() == 1) {
    stream.data = pieces[0].first;
    stream.size = pieces[0].second;
    return true;
  }
  stream.joined.reserve(total);
  for (const auto& [piece, length] : pieces) {
    stream.joined.insert(stream.joined.end(), piece, piece + length);
  }
  stream.data = stream.joined.data();
  stream.size = stream.joined.size();
  return true;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates the zlib stream into exactly `outSize` bytes. The header is checked as zlib checks
// it (with its 32 KiB window); the Adler-32 after the data is not read, as libspng does not
// verify it either. A stream that ends early or runs on is refused, and libdeflate refuses a
// stream that would need bits past its end. One difference remains: libdeflate decodes the
// length and distance codes that DEFLATE reserves (286, 287; 30, 31), which zlib refuses. No
// encoder writes them; a file crafted with them gets a picture here, of its stated size.
bool InflateWhole(const IdatStream& stream, std::uint8_t* out, std::size_t outSize) {
  if (stream.size < 2) return false;
  const unsigned cmf = stream.data[0];
  const unsigned flg = stream.data[1];
  if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) {
    return false;
  }
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return false;
  return libdeflate_deflate_decompress_ex(d.get(), stream.data + 2, stream.size - 2, out, outSize,
                                          nullptr, nullptr) == LIBDEFLATE_SUCCESS;
}

std::uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Sub, Average and Paeth depend on the pixel just unfiltered. With the pixel size known at
// compile time, that pixel stays in registers instead of being read back from memory, which
// otherwise chains every byte to the store before it. `n` is a whole number of pixels.
template <std::size_t B>
void UnfilterPixels(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                    std::size_t n) {
  std::uint8_t a[B];
  std::uint8_t c[B];
  for (std::size_t k = 0; k < B; ++k) {
    // The first pixel has nothing to its left: Sub keeps it, Average halves the one above,
    // Paeth takes the one above.
    std::uint8_t v = row[k];
    if (filter == 3) v = static_cast<std::uint8_t>(v + (prev[k] >> 1));
    if (filter == 4) v = static_cast<std::uint8_t>(v + prev[k]);
    row[k] = a[k] = v;
    c[k] = prev[k];
  }
  switch (filter) {
    case 1:
      for (std::size_t i = B; i < n; i += B) {
        for (std::size_t k = 0; k < B; ++k)
          row[i + k] = a[k] = static_cast<std::uint8_t>(row[i + k] + a[k]);
      }
      break;
    case 3:
      for (std::size_t i = B; i < n; i += B) {
        for (std::size_t k = 0; k < B; ++k) {
          row[i + k] = a[k] = static_cast<std::uint8_t>(row[i + k] + ((a[k] + prev[i + k]) >> 1));
        }
      }
      break;
    case 4:
      for (std::size_t i = B; i < n; i += B) {
        for (std::size_t k = 0; k < B; ++k) {
          const std::uint8_t b = prev[i + k];
          row[i + k] = a[k] = static_cast<std::uint8_t>(row[i + k] + Paeth(a[k], b, c[k]));
          c[k] = b;
        }
      }
      break;
    default:
      break;
  }
}

// Undoes one row's filter in place; `prev` is the row above, already unfiltered (zeros for the
// top row). `bpp` is the filter's byte distance: bytes a pixel, at least 1.
void Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
              std::size_t bpp) {
  if (filter == 0) return;
  if (filter == 2) {
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
    return;
  }
  switch (bpp) {
    case 1:
      UnfilterPixels<1>(filter, row, prev, n);
      break;
    case 2:
      UnfilterPixels<2>(filter, row, prev, n);
      break;
    case 3:
      UnfilterPixels<3>(filter, row, prev, n);
      break;
    case 4:
      UnfilterPixels<4>(filter, row, prev, n);
      break;
    case 6:
      UnfilterPixels<6>(filter, row, prev, n);
      break;
    case 8:
      UnfilterPixels<8>(filter, row, prev, n);
      break;
    default:
      break;  // no other pixel size exists
  }
}

// What a row turns into: the pixels libspng gives for SPNG_FMT_RGB8, or SPNG_FMT_RGBA8 with
// SPNG_DECODE_TRNS. Samples of 16 bits keep their high byte (a tRNS colour is matched on all
// 16); gray of 1, 2 or 4 bits is widened by repeating its bits, so the top value is 255; a gray
// or RGB tRNS colour is matched on the stored samples. Palette indices past the palette's end
// take the zeros libspng keeps there.
struct PngPixels {
  int colorType = 0;
  int depth = 0;
  std::uint32_t width = 0;
  bool alpha = false;  // output RGBA
  bool trns = false;   // a tRNS chunk applies (gray, RGB, palette)
  spng_trns trnsValues{};
  std::uint8_t palette[256][4] = {};
};

void ConvertRow(const PngPixels& p, const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t w = p.width;
  const std::size_t step = p.alpha ? 4 : 3;
  switch (p.colorType) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (p.depth == 8) {
        // Only reached with tRNS: without it the row goes to the sink as it is.
        const auto r = static_cast<std::uint8_t>(p.trnsValues.red);
        const auto g = static_cast<std::uint8_t>(p.trnsValues.green);
        const auto b = static_cast<std::uint8_t>(p.trnsValues.blue);
        for (std::uint32_t x = 0; x < w; ++x, in += 3, out += 4) {
          out[0] = in[0];
          out[1] = in[1];
          out[2] = in[2];
          out[3] = (in[0] == r && in[1] == g && in[2] == b) ? 0 : 255;
        }
      } else {
        for (std::uint32_t x = 0; x < w; ++x, in += 6, out += step) {
          out[0] = in[0];
          out[1] = in[2];
          out[2] = in[4];
          if (p.alpha) {
            const bool clear = (in[0] << 8 | in[1]) == p.trnsValues.red &&
                               (in[2] << 8 | in[3]) == p.trnsValues.green &&
                               (in[4] << 8 | in[5]) == p.trnsValues.blue;
            out[3] = clear ? 0 : 255;
          }
        }
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:  // 16 bits only: 8 bits go to the sink as they are
      for (std::uint32_t x = 0; x < w; ++x, in += 8, out += 4) {
        out[0] = in[0];
        out[1] = in[2];
        out[2] = in[4];
        out[3] = in[6];
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
      const std::size_t bytes = p.depth == 16 ? 2 : 1;
      for (std::uint32_t x = 0; x < w; ++x, in += 2 * bytes, out += 4) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[bytes];
      }
      break;
    }
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (p.depth == 16) {
        for (std::uint32_t x = 0; x < w; ++x, in += 2, out += step) {
          out[0] = out[1] = out[2] = in[0];
          if (p.alpha) out[3] = (p.trns && (in[0] << 8 | in[1]) == p.trnsValues.gray) ? 0 : 255;
        }
      } else {
        const int depth = p.depth;
        const unsigned mask = (1u << depth) - 1;
        const unsigned scale = 255 / mask;  // repeats the bits: 1 -> 255, 0b01 -> 0x55, ...
        for (std::uint32_t x = 0; x < w; ++x, out += step) {
          const std::size_t bit = std::size_t{x} * depth;
          const unsigned sample = (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
          out[0] = out[1] = out[2] = static_cast<std::uint8_t>(sample * scale);
          if (p.alpha) out[3] = (p.trns && sample == p.trnsValues.gray) ? 0 : 255;
        }
      }
      break;
    case SPNG_COLOR_TYPE_INDEXED: {
      const int depth = p.depth;
      const unsigned mask = (1u << depth) - 1;
      for (std::uint32_t x = 0; x < w; ++x, out += step) {
        const std::size_t bit = std::size_t{x} * depth;
        const unsigned index = depth == 8 ? in[x] : (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
        std::memcpy(out, p.palette[index], step);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

WholePng DecodeWholePng(const std::uint8_t* data, std::size_t size, spng_ctx* ctx,
                        const spng_ihdr& ihdr, bool alpha, PixelSink& sink) {
  PngPixels p;
  p.colorType = ihdr.color_type;
  p.depth = ihdr.bit_depth;
  p.width = ihdr.width;
  p.alpha = alpha;
  // libspng has read every chunk before the image data by now, so these only look it up.
  p.trns = spng_get_trns(ctx, &p.trnsValues) == 0;
  const bool ownAlpha = p.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                        p.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  // A tRNS chunk beside an alpha channel is left to libspng's own handling.
  if (p.trns && ownAlpha) return WholePng::kLeftToLibspng;
  if (alpha != (ownAlpha || p.trns)) return WholePng::kLeftToLibspng;
  if (p.colorType == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    if (spng_get_plte(ctx, &plte) != 0) return WholePng::kLeftToLibspng;
    for (int i = 0; i < 256; ++i) {
      p.palette[i][0] = plte.entries[i].red;
      p.palette[i][1] = plte.entries[i].green;
      p.palette[i][2] = plte.entries[i].blue;
      p.palette[i][3] = (p.trns && static_cast<std::uint32_t>(i) < p.trnsValues.n_type3_entries)
                            ? p.trnsValues.type3_alpha[i]
                            : 255;
    }
  }

  int channels = 1;
  if (p.colorType == SPNG_COLOR_TYPE_TRUECOLOR) channels = 3;
  if (p.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) channels = 2;
  if (p.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) channels = 4;
  const std::uint64_t rowBits = std::uint64_t{ihdr.width} * channels * p.depth;
  const std::uint64_t stride = 1 + (rowBits + 7) / 8;
  // Divided, not multiplied: whatever size a header claims, the product cannot wrap.
  if (stride > kMaxWholePngInflated || ihdr.height > kMaxWholePngInflated / stride) {
    return WholePng::kLeftToLibspng;
  }
  const auto rowBytes = static_cast<std::size_t>(stride - 1);
  const auto inflatedSize = static_cast<std::size_t>(stride * ihdr.height);
  const std::size_t bpp =
      std::max<std::size_t>(1, static_cast<std::size_t>(channels * p.depth / 8));

  IdatStream stream;
  if (!GatherIdat(data, size, stream)) return WholePng::kLeftToLibspng;
  std::unique_ptr<std::uint8_t[]> inflated(new (std::nothrow) std::uint8_t[inflatedSize]);
  if (!inflated || !InflateWhole(stream, inflated.get(), inflatedSize)) {
    return WholePng::kLeftToLibspng;
  }
  stream.joined = {};
  for (std::size_t y = 0; y < ihdr.height; ++y) {
    if (inflated[y * stride] > 4) return WholePng::kLeftToLibspng;
  }

  // From here on the image decodes; only the sink may stop it.
  const bool asStored = (p.colorType == SPNG_COLOR_TYPE_TRUECOLOR && p.depth == 8 && !alpha) ||
                        (p.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && p.depth == 8);
  std::unique_ptr<std::uint8_t[]> converted;
  if (!asStored) {
    converted.reset(new (std::nothrow) std::uint8_t[std::size_t{ihdr.width} * (alpha ? 4 : 3)]);
    if (!converted) return WholePng::kLeftToLibspng;
  }
  std::unique_ptr<std::uint8_t[]> zeros(new (std::nothrow) std::uint8_t[rowBytes]());
  if (!zeros) return WholePng::kLeftToLibspng;
  const std::uint8_t* prev = zeros.get();
  for (std::size_t y = 0; y < ihdr.height; ++y) {
    std::uint8_t* row = inflated.get() + y * stride;
    Unfilter(row[0], row + 1, prev, rowBytes, bpp);
    prev = row + 1;
    const std::uint8_t* pixels = row + 1;
    if (!asStored) {
      ConvertRow(p, row + 1, converted.get());
      pixels = converted.get();
    }
    if (!sink.Row(pixels)) return WholePng::kSinkStopped;
  }
  return WholePng::kDecoded;
}

}  // namespace quillery::detail
