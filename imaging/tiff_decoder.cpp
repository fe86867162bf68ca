// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF decoding from memory into a PixelSink (libtiff, with per-handle error handlers).
#include <tiffio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/pixel_sink.h"

namespace quillery::detail {

namespace {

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
  if (whence == SEEK_CUR)
    base = src->pos;
  else if (whence == SEEK_END)
    base = src->size;
  else if (whence != SEEK_SET)
    return static_cast<toff_t>(-1);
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
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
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
  if (TIFFIsTiled(tif))
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &piece);
  else
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &piece);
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
