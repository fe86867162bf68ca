// JPEG, PNG and TIFF decoding from memory into a PixelSink.
//
// libjpeg and libpng report fatal errors by longjmp. Each of them is driven from one small
// "frame" function that calls setjmp and holds nothing with a destructor; everything that needs
// releasing lives in a plain state struct owned by the caller, which cleans up on both paths.
// The sink is only called from the frame itself, never from inside the libraries, so a jump
// never crosses a C++ frame.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "import/pixel_sink.h"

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

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void PngRead(png_structp png, png_bytep out, size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->size - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, count);
  src->pos += count;
}
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

struct PngDecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source{};
  unsigned char* buffer = nullptr;  // malloc'ed; one row, or the whole image when interlaced
};

bool DecodePngFrame(PngDecodeState& s, PixelSink& sink) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s.source, PngRead);
  png_read_info(s.png, s.info);
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  if (!sink.Start(width, height)) return false;

  const int colorType = png_get_color_type(s.png, s.info);
  const int bitDepth = png_get_bit_depth(s.png, s.info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
  if (bitDepth == 16) png_set_strip_16(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(s.png);
  }
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const int channels = png_get_channels(s.png, s.info);
  const std::size_t rowBytes = png_get_rowbytes(s.png, s.info);
  if ((channels != 3 && channels != 4) || rowBytes != static_cast<std::size_t>(width) * channels) {
    return false;
  }
  if (!sink.Frame(static_cast<int>(width), static_cast<int>(height), channels == 4)) return false;

  if (passes > 1) {
    // Interlaced rows are only complete after the last pass.
    s.buffer = static_cast<unsigned char*>(std::malloc(rowBytes * height));
    if (s.buffer == nullptr) return false;
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(s.png, s.buffer + y * rowBytes, nullptr);
    }
    for (png_uint_32 y = 0; y < height; ++y) {
      if (!sink.Row(s.buffer + y * rowBytes)) return false;
    }
  } else {
    s.buffer = static_cast<unsigned char*>(std::malloc(rowBytes));
    if (s.buffer == nullptr) return false;
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s.png, s.buffer, nullptr);
      if (!sink.Row(s.buffer)) return false;
    }
  }
  return true;
}

// ---- TIFF ----------------------------------------------------------------------------------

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
  PngDecodeState s;
  s.source = {data, size, 0};
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (s.png == nullptr) return false;
  // libpng allocates (and clears) a buffer of a text or profile chunk's declared length before
  // reading it, so a few bytes claiming a 2 GB chunk would cost 2 GB; its own size check only
  // warns. None of these chunks changes the pixels as decoded here (no gamma, background or
  // shift transforms), so they are skipped unread, as unknown chunks are.
  static constexpr png_byte kSkippedChunks[] =
      "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
      "tEXt\0tIME\0zTXt";
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              static_cast<int>(sizeof kSkippedChunks / 5));
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  s.info = png_create_info_struct(s.png);
  const bool ok = s.info != nullptr && DecodePngFrame(s, sink);
  png_destroy_read_struct(&s.png, s.info != nullptr ? &s.info : nullptr, nullptr);
  std::free(s.buffer);
  return ok;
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
