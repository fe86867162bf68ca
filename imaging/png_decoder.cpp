// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoding from memory into a PixelSink: libspng's streaming decoder, interlaced images
// held by half, and the whole-buffer path of png_whole_buffer.cpp where it applies.
#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "imaging/pixel_sink.h"
#include "imaging/png_decode.h"

namespace quillery::detail {

namespace {

// Text and profile chunks that libspng keeps (decompressed) are bounded: a few bytes claiming a
// huge compressed text must not cost memory. The pixels do not count against this.
constexpr std::size_t kMaxPngChunkCache = std::size_t{16} << 20;

struct SpngContext {
  spng_ctx* ctx = spng_ctx_new(0);
  ~SpngContext() { spng_ctx_free(ctx); }
};

// Adam7 puts every odd row wholly in its last pass, and the even rows together from the six
// passes before it. So only the even rows are held (half the image, and never as 16 bits):
// each odd row goes to the sink the moment it is decoded, after the even row above it. A
// 10,000 x 10,000 interlaced cover then costs 150 MB (RGB) or 200 MB (RGBA), not 300 or 400.
bool DecodeInterlacedPng(spng_ctx* ctx, std::uint32_t height, std::size_t rowBytes,
                         PixelSink& sink) {
  const std::size_t evenRows = (static_cast<std::size_t>(height) + 1) / 2;
  std::unique_ptr<std::uint8_t[]> even(new (std::nothrow) std::uint8_t[evenRows * rowBytes]);
  std::unique_ptr<std::uint8_t[]> odd(new (std::nothrow) std::uint8_t[rowBytes]);
  if (!even || !odd) return false;
  std::uint32_t sent = 0;  // rows handed to the sink so far
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(ctx, &info) != 0) return false;
    const std::uint32_t y = info.row_num;
    if (y >= height) return false;
    std::uint8_t* out = (y % 2 == 0) ? even.get() + (y / 2) * rowBytes : odd.get();
    const int rc = spng_decode_row(ctx, out, rowBytes);
    if (rc != 0 && rc != SPNG_EOI) return false;
    if (y % 2 == 1) {
      // The last pass goes top to bottom: rows y - 1 and y are complete now.
      if (y != sent + 1) return false;
      if (!sink.Row(even.get() + (y / 2) * rowBytes) || !sink.Row(odd.get())) return false;
      sent += 2;
    }
    if (rc == SPNG_EOI) break;
  }
  // An odd height leaves the last (even) row; a height of 1 has no odd rows at all.
  if (sent + 1 == height) {
    if (!sink.Row(even.get() + (sent / 2) * rowBytes)) return false;
    ++sent;
  }
  return sent == height;
}

}  // namespace

bool DecodePngRouted(const std::uint8_t* data, std::size_t size, PixelSink& sink, PngRoute route,
                     bool* wholeBuffer) {
  if (wholeBuffer != nullptr) *wholeBuffer = false;
  SpngContext c;
  spng_ctx* ctx = c.ctx;
  if (ctx == nullptr) return false;
  spng_set_png_buffer(ctx, data, size);
  spng_set_chunk_limits(ctx, kMaxPngChunkCache, kMaxPngChunkCache);
  // Checksums are not verified (chunk CRCs, the DEFLATE stream's Adler-32: a share of a large
  // cover's time, see bench/README.md): a damaged cover still has its every byte bounded by the
  // decoder, and one flipped bit should cost a streak in the thumbnail, not the thumbnail.
  spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return false;
  if (!sink.Start(ihdr.width, ihdr.height)) return false;

  // Pixels as the cover stores them: palettes and gray expanded to RGB, 16 bits cut to their
  // high byte, a tRNS chunk turned into alpha; no gamma or significant-bits adjustment.
  spng_trns trns{};
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                     spng_get_trns(ctx, &trns) == 0;
  const int format = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  const std::size_t rowBytes = static_cast<std::size_t>(ihdr.width) * (alpha ? 4 : 3);
  if (spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return false;
  }
  if (!sink.Frame(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), alpha)) return false;
  if (ihdr.interlace_method == SPNG_INTERLACE_ADAM7) {
    return DecodeInterlacedPng(ctx, ihdr.height, rowBytes, sink);
  }
  if (route == PngRoute::kBest) {
    const WholePng whole = DecodeWholePng(data, size, ctx, ihdr, alpha, sink);
    if (whole != WholePng::kLeftToLibspng) {
      if (wholeBuffer != nullptr) *wholeBuffer = true;
      return whole == WholePng::kDecoded;
    }
  }
  std::unique_ptr<std::uint8_t[]> row(new (std::nothrow) std::uint8_t[rowBytes]);
  if (!row) return false;
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const int rc = spng_decode_row(ctx, row.get(), rowBytes);
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == ihdr.height)) return false;
    if (!sink.Row(row.get())) return false;
  }
  return true;
}

bool DecodePng(const std::uint8_t* data, std::size_t size, PixelSink& sink) {
  return DecodePngRouted(data, size, sink, PngRoute::kBest);
}

}  // namespace quillery::detail
