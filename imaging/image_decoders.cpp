// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG, PNG (libspng) and TIFF decoding from memory into a PixelSink.
//
// libjpeg reports fatal errors by longjmp. It is driven from one small "frame" function that
// calls setjmp and holds nothing with a destructor; everything that needs releasing lives in a
// plain state struct owned by the caller, which cleans up on both paths.
// The sink is only called from the frame itself, never from inside the libraries, so a jump
// never crosses a C++ frame.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <libdeflate.h>
#include <spng.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/pixel_sink.h"
#include "imaging/png_decode.h"

namespace quillery::detail {

namespace {

// ---- JPEG ----------------------------------------------------------------------------------

// A progressive file can be made of thousands of tiny scans, each costing a pass over the whole
// coefficient buffer; real encoders write about ten.
constexpr int kMaxJpegScans = 500;
// A progressive (or multi-scan) file keeps every DCT coefficient of the whole image until its
// last scan, 2 bytes each, whatever scale it is decoded at: 300 MB for a 10000 x 10000 header
// that a 2.5 KB file can claim. libjpeg refuses a buffer above this (it has no backing store),
// which is about 33 megapixels in the usual 4:2:0 form and 16 in 4:4:4; single-scan files
// stream a few rows at a time and are not limited by it.
constexpr long kMaxJpegMemory = 96L << 20;

struct JpegDecodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegDecodeError*>(cinfo->err)->jump, 1);
}
// Warnings (premature end of data, stray bytes) leave a usable picture, as in other viewers.
void JpegQuiet(j_common_ptr) {}
void JpegQuietLevel(j_common_ptr, int) {}

void JpegProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    cinfo->err->error_exit(cinfo);
  }
}

struct JpegDecodeState {
  jpeg_decompress_struct cinfo;
  JpegDecodeError err;
  jpeg_progress_mgr progress;
  bool created = false;
};

bool DecodeJpegFrame(JpegDecodeState& s, const std::uint8_t* data, std::size_t size, PixelSink& sink) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  s.cinfo.progress = &s.progress;
  s.cinfo.mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK) return false;
  const std::optional<ImageSize> wanted = sink.Start(s.cinfo.image_width, s.cinfo.image_height);
  if (!wanted) return false;

  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The smallest DCT scale (n/8) whose output still covers the wanted size: a large cover is
  // then decoded at a fraction of the work and smoothed down from there.
  for (unsigned n = 1; n <= 8; ++n) {
    s.cinfo.scale_num = n;
    s.cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&s.cinfo);
    if (s.cinfo.output_width >= static_cast<JDIMENSION>(wanted->width) &&
        s.cinfo.output_height >= static_cast<JDIMENSION>(wanted->height)) {
      break;
    }
  }
  jpeg_start_decompress(&s.cinfo);
  const JDIMENSION width = s.cinfo.output_width;
  const int components = s.cinfo.output_components;
  if ((cmyk && components != 4) || (!cmyk && components != 3)) return false;
  if (!sink.Frame(static_cast<int>(width), static_cast<int>(s.cinfo.output_height), false)) return false;

  j_common_ptr common = reinterpret_cast<j_common_ptr>(&s.cinfo);
  JSAMPARRAY line = (*s.cinfo.mem->alloc_sarray)(common, JPOOL_IMAGE, width * components, 1);
  JSAMPARRAY rgb = cmyk ? (*s.cinfo.mem->alloc_sarray)(common, JPOOL_IMAGE, width * 3, 1) : line;
  // Adobe writes CMYK inverted (0 = full ink); files without its marker are taken as plain.
  const bool inverted = s.cinfo.saw_Adobe_marker;
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    if (jpeg_read_scanlines(&s.cinfo, line, 1) != 1) return false;
    if (cmyk) {
      const JSAMPLE* in = line[0];
      JSAMPLE* out = rgb[0];
      for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
        const unsigned k = inverted ? in[3] : 255u - in[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? in[c] : 255u - in[c];
          out[c] = static_cast<JSAMPLE>((v * k + 127) / 255);
        }
      }
    }
    if (!sink.Row(rgb[0])) return false;
  }
  // Whatever follows the last row does not matter; jpeg_destroy releases the rest.
  return true;
}

// ---- PNG -----------------------------------------------------------------------------------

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

// ---- PNG, whole buffer -----------------------------------------------------------------------
//
// Runs after libspng has read and accepted everything up to the first IDAT chunk and the first
// filter byte, so only the IDAT chunks and the stream in them are looked at here. Every check
// that fails means "let libspng do it", never "the PNG is bad": libspng then goes on from where
// it stopped (nothing here touches its state) and decides as it always did. Rows reach the sink
// only once the whole image is known to decode.

enum class WholePng { kDecoded, kSinkStopped, kLeftToLibspng };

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
        for (std::size_t k = 0; k < B; ++k) row[i + k] = a[k] = static_cast<std::uint8_t>(row[i + k] + a[k]);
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
    case 1: UnfilterPixels<1>(filter, row, prev, n); break;
    case 2: UnfilterPixels<2>(filter, row, prev, n); break;
    case 3: UnfilterPixels<3>(filter, row, prev, n); break;
    case 4: UnfilterPixels<4>(filter, row, prev, n); break;
    case 6: UnfilterPixels<6>(filter, row, prev, n); break;
    case 8: UnfilterPixels<8>(filter, row, prev, n); break;
    default: break;  // no other pixel size exists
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
  bool alpha = false;       // output RGBA
  bool trns = false;        // a tRNS chunk applies (gray, RGB, palette)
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
  const std::size_t bpp = std::max<std::size_t>(1, static_cast<std::size_t>(channels * p.depth / 8));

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

// ---- TIFF ----// ---- TIFF ----------------------------------------------------------------------------------

struct TiffSource {
  const std::uint8_t* data;
  toff_t size;
  toff_t pos;
};

tmsize_t TiffRead(thandle_t handle, void* out, tmsize_t count) {
  auto* src = static_cast<TiffSource*>(handle);
  if (count <= 0 || src->pos >= src->size) return 0;
  const toff_t n = std::min<toff_t>(static_cast<toff_t>(count), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* src = static_cast<TiffSource*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  else if (whence == SEEK_END) base = src->size;
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  if (offset > ~toff_t{0} - base) return static_cast<toff_t>(-1);
  src->pos = base + offset;
  return src->pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }
// The bytes are handed over as a read-only mapping: libtiff reads mapped files in place and never
// writes to them. (Its unmapped path also rejects valid uncompressed tiles.)
int TiffMap(thandle_t handle, void** base, toff_t* size) {
  auto* src = static_cast<TiffSource*>(handle);
  *base = const_cast<std::uint8_t*>(src->data);
  *size = src->size;
  return 1;
}
void TiffUnmap(thandle_t, void*, toff_t) {}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Keeps libtiff's own allocations (strip buffers, tag arrays) in proportion to a cover. A TIFF
// cannot be decoded scaled down, and libtiff holds a whole strip: a cover stored as one huge
// strip beyond this gets no thumbnail rather than taking gigabytes.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{96} << 20;
// Our own RGBA buffer for one piece of rows.
constexpr std::size_t kMaxTiffPieceBytes = std::size_t{32} << 20;

bool DecodeTiffImage(TIFF* tif, PixelSink& sink) {
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    return false;
  }
  if (!sink.Start(width, height)) return false;
  char message[1024];
  if (!TIFFRGBAImageOK(tif, message)) return false;
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, message)) return false;
  std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> guard(&img, TIFFRGBAImageEnd);
  img.req_orientation = ORIENTATION_TOPLEFT;
  const bool alpha = img.alpha != 0;

  // Read in pieces of whole strips or tiles, so that nothing is decoded twice.
  std::uint32_t piece = 0;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &piece);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &piece);
  if (piece == 0 || piece > height) piece = height;
  if (piece < 64) piece = std::min<std::uint32_t>(height, (64 + piece - 1) / piece * piece);
  // A tall strip is read in slices (libtiff decodes from the strip's start for each), so that
  // the RGBA buffer stays small whatever the strip's height.
  const std::uint32_t mostRows = static_cast<std::uint32_t>(
      std::max<std::size_t>(1, kMaxTiffPieceBytes / (std::size_t{4} * width)));
  piece = std::min(piece, mostRows);

  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * piece);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * (alpha ? 4 : 3));
  if (!sink.Frame(static_cast<int>(width), static_cast<int>(height), alpha)) return false;
  for (std::uint32_t top = 0; top < height; top += piece) {
    const std::uint32_t rows = std::min(piece, height - top);
    img.row_offset = static_cast<int>(top);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), width, rows)) return false;
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint32_t* in = raster.data() + static_cast<std::size_t>(y) * width;
      std::uint8_t* out = row.data();
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t p = in[x];
        std::uint32_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
        if (alpha) {
          // libtiff hands over premultiplied colour; the sink wants it straight.
          const std::uint32_t a = TIFFGetA(p);
          if (a != 0 && a != 255) {
            r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
            g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
            b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
          }
          *out++ = static_cast<std::uint8_t>(r);
          *out++ = static_cast<std::uint8_t>(g);
          *out++ = static_cast<std::uint8_t>(b);
          *out++ = static_cast<std::uint8_t>(a);
        } else {
          *out++ = static_cast<std::uint8_t>(r);
          *out++ = static_cast<std::uint8_t>(g);
          *out++ = static_cast<std::uint8_t>(b);
        }
      }
      if (!sink.Row(row.data())) return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeJpeg(const std::uint8_t* data, std::size_t size, PixelSink& sink) {
  JpegDecodeState s;
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = JpegErrorExit;
  s.err.pub.output_message = JpegQuiet;
  s.err.pub.emit_message = JpegQuietLevel;
  s.progress.progress_monitor = JpegProgress;
  const bool ok = DecodeJpegFrame(s, data, size, sink);
  if (s.created) jpeg_destroy_decompress(&s.cinfo);
  return ok;
}

bool DecodePngRouted(const std::uint8_t* data, std::size_t size, PixelSink& sink, PngRoute route,
                     bool* wholeBuffer) {
  if (wholeBuffer != nullptr) *wholeBuffer = false;
  SpngContext c;
  spng_ctx* ctx = c.ctx;
  if (ctx == nullptr) return false;
  spng_set_png_buffer(ctx, data, size);
  spng_set_chunk_limits(ctx, kMaxPngChunkCache, kMaxPngChunkCache);
  // Checksums are not verified (chunk CRCs, the DEFLATE stream's Adler-32: 7 % of a large
  // cover's time): a damaged cover still has its every byte bounded by the decoder, and one
  // flipped bit should cost a streak in the thumbnail, not the thumbnail.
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

bool DecodeTiff(const std::uint8_t* data, std::size_t size, PixelSink& sink) {
  try {
    TiffSource source{data, static_cast<toff_t>(size), 0};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return false;
    // Per-handle handlers: the process-wide ones would be shared state between threads.
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffQuiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
    TIFF* tif = TIFFClientOpenExt("cover", "r", &source, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                  TiffSize, TiffMap, TiffUnmap, options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) return false;
    std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
    return DecodeTiffImage(tif, sink);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quillery::detail
