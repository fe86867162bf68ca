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

namespace quillery::detail {

namespace {

// ---- JPEG ----------------------------------------------------------------------------------

// A progressive file can be made of thousands of tiny scans, each costing a pass over the whole
// coefficient buffer; real encoders write about ten.
constexpr int kMaxJpegScans = 500;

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

bool DecodePng(const std::uint8_t* data, std::size_t size, PixelSink& sink) {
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
  std::unique_ptr<std::uint8_t[]> row(new (std::nothrow) std::uint8_t[rowBytes]);
  if (!row) return false;
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const int rc = spng_decode_row(ctx, row.get(), rowBytes);
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == ihdr.height)) return false;
    if (!sink.Row(row.get())) return false;
  }
  return true;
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
