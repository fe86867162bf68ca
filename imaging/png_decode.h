// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal to the image code and its tests: the two ways a PNG is decoded.
//
// libspng streams every PNG row by row through zlib. A non-interlaced PNG whose inflated data
// is small enough is instead inflated whole with libdeflate and unfiltered here, which costs
// half as much. That path only ever takes a PNG it can decode exactly as libspng would (but for
// the reserved DEFLATE codes noted at InflateWhole); at the first thing it does not expect it
// leaves the PNG to libspng, which then succeeds or fails exactly as it does alone.
#include <spng.h>

#include <cstddef>
#include <cstdint>

#include "imaging/pixel_sink.h"

namespace quillery::detail {

// The inflated image data (height x (1 + bytes a row)) above which a PNG stays on libspng's
// streaming path. The whole-buffer path holds the inflated data and, when the stream is split
// over several IDAT chunks, a joined copy of the compressed data. 64 MiB covers every cover
// size met in practice (a 2,800 x 4,200 RGBA scan is 47 MB) and keeps the extra memory well
// under what the largest accepted image costs on the streaming path (about 220 MiB).
constexpr std::size_t kMaxWholePngInflated = std::size_t{64} << 20;

enum class PngRoute {
  kBest,         // the whole-buffer path where it applies, libspng otherwise
  kLibspngOnly,  // libspng's streaming decoder alone
};

// DecodePng with the route chosen. `wholeBuffer`, when given, tells whether the whole-buffer
// path decided the outcome (false: libspng did).
bool DecodePngRouted(const std::uint8_t* data, std::size_t size, PixelSink& sink, PngRoute route,
                     bool* wholeBuffer = nullptr);

// The whole-buffer path (png_whole_buffer.cpp), called once libspng has read the header and
// started the image: it decodes the image, or stops where the sink stopped it, or leaves the
// PNG to libspng, which goes on from where it was.
enum class WholePng { kDecoded, kSinkStopped, kLeftToLibspng };
WholePng DecodeWholePng(const std::uint8_t* data, std::size_t size, spng_ctx* ctx,
                        const spng_ihdr& ihdr, bool alpha, PixelSink& sink);

}  // namespace quillery::detail
