// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/image_fixtures.h"

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace quillery::test {

// Makes test pictures and encodes them as image files held in memory. PatternRgb and PhotoRgb
// compute pixels as packed 8-bit samples, top row first, and the Write functions take such a
// buffer with its size and options. PNG, JPEG and TIFF go through their libraries, while BMP is
// laid out byte by byte. The caller must match the buffer to the options, since its length is not
// checked: PNG and TIFF read o.channels samples per pixel, JPEG reads three even for grey or CMYK
// output, and BMP reads three, or four for 32 bits with bitfields.
Bytes PatternRgb(int width, int height) {
  Bytes out(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red rises from 0 to 255 across the width, green down the height and blue along the
      // diagonal. With width 5 the reds are 0, 63, 127, 191 and 255. A side of one pixel would
      // make the divisor zero, so it gives 0 instead.
      p[0] = static_cast<std::uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
      p[1] = static_cast<std::uint8_t>(height > 1 ? y * 255 / (height - 1) : 0);
      p[2] =
          static_cast<std::uint8_t>(width + height > 2 ? (x + y) * 255 / (width + height - 2) : 0);
    }
  }
  return out;
}

// Smooth colour waves with noise on top. The noise comes from a 32-bit state that starts from seed
// and wraps on overflow, so the same seed and size repeat the same noise. The state advances once
// per channel, so changing the loop order changes the picture.
Bytes PhotoRgb(int width, int height, unsigned seed) {
  Bytes out(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      const double base[3] = {
          150 + 80 * std::sin(u * 5.0 + v * 2.0),
          120 + 90 * std::cos(v * 4.0 - u * 1.5),
          100 + 70 * std::sin((u + v) * 7.0),
      };
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        // The top byte of the state, 0 to 255, becomes noise from -12 to 12. The waves lie between
        // 30 and 230, so the sum stays within 18 and 242; the clamp starts to matter only if the
        // amplitudes grow.
        const double noise = static_cast<double>(state >> 24) / 255.0 * 24.0 - 12.0;
        const double value = std::clamp(base[c] + noise, 0.0, 255.0);
        out[(static_cast<std::size_t>(y) * width + x) * 3 + c] = static_cast<std::uint8_t>(value);
      }
    }
  }
  return out;
}

namespace {

// Called by libpng for each piece of output, which is appended to the Bytes given to
// png_set_write_fn. That object must outlive the writing.
void PngWriteToVector(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}
void PngFlush(png_structp) {}

}  // namespace

// Builds all rows first, either as palette indices or as samples, then lets png_write_png write
// header, palette and pixels in one go. That call also does the Adam7 passes, so the rows are
// prepared the same way with or without interlacing.
Bytes WritePng(const Bytes& pixels, int width, int height, const PngOptions& o) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();  // only valid fixtures are written here
  png_set_write_fn(png, &out, PngWriteToVector, PngFlush);
  const int interlace = o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<Bytes> rows(height);
  if (o.palette) {
    std::map<std::uint32_t, int> index;
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    Bytes indices(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = &pixels[i * o.channels];
      // Red is the lowest byte and alpha the highest, so pixels differing only in alpha get
      // separate palette entries. Without an alpha channel, (10, 20, 30) gives 0xFF1E140A. Indices
      // follow first appearance, and one byte per index allows 256 distinct colours at most.
      const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16) |
                                (static_cast<std::uint32_t>(o.channels == 4 ? p[3] : 255) << 24);
      auto it = index.find(key);
      if (it == index.end()) {
        it = index.emplace(key, static_cast<int>(colours.size())).first;
        colours.push_back({p[0], p[1], p[2]});
        alphas.push_back(o.channels == 4 ? p[3] : 255);
      }
      indices[i] = static_cast<std::uint8_t>(it->second);
    }
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    if (o.channels == 4)
      png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    for (int y = 0; y < height; ++y)
      rows[y].assign(&indices[y * width], &indices[y * width] + width);
  } else {
    const int type = o.channels == 1   ? PNG_COLOR_TYPE_GRAY
                     : o.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                     : o.channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, width, height, o.bitDepth, type, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const std::size_t rowSamples = static_cast<std::size_t>(width) * o.channels;
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* src = &pixels[y * rowSamples];
      if (o.bitDepth == 16) {
        for (std::size_t i = 0; i < rowSamples; ++i) {
          // Writing the byte twice scales 8 bits to the full 16-bit range: 0x80 becomes 0x8080 and
          // 255 becomes 65535. Both halves are equal, so byte order does not matter.
          rows[y].push_back(src[i]);
          rows[y].push_back(src[i]);
        }
      } else {
        rows[y].assign(src, src + rowSamples);
      }
    }
  }
  // libpng keeps these pointers rather than the pixels, so rows and pointers must stay alive and
  // unmoved until png_write_png returns.
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_set_rows(png, info, pointers.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Compresses line by line into a buffer that libjpeg allocates. The input is RGB in every mode:
// grey output takes the green sample, and CMYK output stores red, green and blue directly as
// inverted cyan, magenta and yellow.
Bytes WriteJpeg(const Bytes& rgb, int width, int height, const JpegOptions& o) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = o.grayscale ? 1 : o.cmyk ? 4 : 3;
  cinfo.in_color_space = o.grayscale ? JCS_GRAYSCALE : o.cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, o.quality, TRUE);
  if (o.progressive) jpeg_simple_progression(&cinfo);
  // Runs after the defaults, quality and progression are set, so it can override them, and before
  // jpeg_start_compress, which fixes the parameters.
  if (o.tune) o.tune(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes line(static_cast<std::size_t>(width) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = &rgb[static_cast<std::size_t>(cinfo.next_scanline) * width * 3];
    for (int x = 0; x < width; ++x) {
      if (o.grayscale) {
        line[x] = src[3 * x + 1];
      } else if (o.cmyk) {  // inverted: stored value = 255 - ink; no black ink
        std::memcpy(&line[4 * x], &src[3 * x], 3);
        line[4 * x + 3] = 255;
      } else {
        std::memcpy(&line[3 * x], &src[3 * x], 3);
      }
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress. jpeg_mem_dest leaves the memory to
  // the caller, hence the copy and the free.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Writes through a temporary file and reads it back. A positive o.tile selects square tiles, whose
// side TIFF requires to be a multiple of 16; otherwise the picture is stored in strips.
Bytes WriteTiff(const Bytes& pixels, int width, int height, const TiffOptions& o) {
  TempDir dir;
  const std::string path = dir.file("image.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) throw std::runtime_error("cannot write TIFF");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, o.channels);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               o.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression);
  if (o.channels == 4) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width) * o.channels;
  if (o.tile > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, o.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, o.tile);
    Bytes tile(static_cast<std::size_t>(o.tile) * o.tile * o.channels);
    for (int ty = 0; ty < height; ty += o.tile) {
      for (int tx = 0; tx < width; tx += o.tile) {
        // Tiles at the right and bottom edges are stored whole, so the part outside the picture
        // must be cleared of the previous tile's pixels. With width 100 and tile 64, the second
        // tile takes columns 64 to 99 and leaves its other 28 columns zero.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = 0; y < o.tile && ty + y < height; ++y) {
          for (int x = 0; x < o.tile && tx + x < width; ++x) {
            std::memcpy(&tile[(static_cast<std::size_t>(y) * o.tile + x) * o.channels],
                        &pixels[(ty + y) * rowBytes + (tx + x) * o.channels], o.channels);
          }
        }
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
    }
  } else {
    // The default strip size is computed from the width, channels and bit depth, so those tags
    // must already be set.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 o.rowsPerStrip > 0 ? o.rowsPerStrip : TIFFDefaultStripSize(tif, 0));
    Bytes row(rowBytes);
    for (int y = 0; y < height; ++y) {
      std::memcpy(row.data(), &pixels[y * rowBytes], rowBytes);
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
  }
  // Closing writes out the remaining data and the directory; the file is complete only after this.
  TIFFClose(tif);
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

namespace {

void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

}  // namespace

// Lays out file header, info header, masks, palette and rows in that order, in a buffer that
// starts zeroed. Fields not set below therefore stay 0, as do the row padding and the fourth byte
// of each palette entry.
Bytes WriteBmp(const Bytes& pixels, int width, int height, const BmpOptions& o) {
  const int channels = (o.bits == 32 && o.bitfields) ? 4 : 3;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<std::uint32_t> palette;
  std::vector<int> indices(count);
  if (o.bits <= 8) {
    std::map<std::uint32_t, int> index;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = &pixels[i * 3];
      const std::uint32_t key = p[2] | (p[1] << 8) | (p[0] << 16);  // stored as B, G, R
      auto it = index.find(key);
      if (it == index.end()) {
        it = index.emplace(key, static_cast<int>(palette.size())).first;
        palette.push_back(key);
      }
      indices[i] = it->second;
    }
  }
  // A 40-byte header has no room for masks, so three of them follow it as 12 extra bytes. Longer
  // headers hold four masks inside, at the same file position, 14 + 40 = 54.
  const bool masksAfterHeader = o.bitfields && o.headerSize == 40;
  const std::size_t maskBytes = masksAfterHeader ? 12 : 0;
  const std::size_t entry = o.headerSize == 12 ? 3 : 4;
  const std::size_t paletteBytes = palette.size() * entry;
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and are stored
  // in 16.
  const std::size_t stride = (static_cast<std::size_t>(width) * o.bits + 31) / 32 * 4;
  const std::size_t offset = 14 + o.headerSize + maskBytes + paletteBytes;
  Bytes b(offset + stride * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, static_cast<std::uint32_t>(offset));
  Put32(b, 14, o.headerSize);
  std::uint32_t masks[4] = {0, 0, 0, 0};
  if (o.bitfields) {
    if (o.bits == 16) {
      masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
    } else {
      masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0xFF000000;
    }
  }
  if (o.headerSize == 12) {
    Put16(b, 18, width);
    Put16(b, 20, height);
    Put16(b, 22, 1);
    Put16(b, 24, o.bits);
  } else {
    Put32(b, 18, width);
    Put32(b, 22, static_cast<std::uint32_t>(o.topDown ? -height : height));
    Put16(b, 26, 1);
    Put16(b, 28, o.bits);
    Put32(b, 30, o.bitfields ? 3 : 0);
    Put32(b, 34, static_cast<std::uint32_t>(stride * height));
    // The table holds only the colours found, so their number is given; 0 would mean a full table
    // for the bit depth.
    Put32(b, 46, static_cast<std::uint32_t>(palette.size()));
    if (o.bitfields) {
      for (int i = 0; i < (masksAfterHeader ? 3 : 4); ++i) Put32(b, 54 + 4 * i, masks[i]);
    }
  }
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const std::size_t at = 14 + o.headerSize + maskBytes + i * entry;
    b[at] = palette[i] & 0xFF;
    b[at + 1] = (palette[i] >> 8) & 0xFF;
    b[at + 2] = (palette[i] >> 16) & 0xFF;
  }
  for (int y = 0; y < height; ++y) {
    // BMP rows normally run bottom up: with height 3, picture row 0 is stored as row 2. A negative
    // height in the header marks the top-down order.
    const int stored = o.topDown ? y : height - 1 - y;
    std::uint8_t* row = &b[offset + stored * stride];
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const std::uint8_t* p = &pixels[i * channels];
      switch (o.bits) {
        case 1:
        case 4:
        case 8: {
          // Pixels fill each byte from its high bits down. At 4 bits, x = 3 starts at bit 12, so
          // it lands in byte 1 with shift 0, the low half. The index must fit in o.bits, or it
          // would spill into a neighbouring pixel.
          const std::size_t bit = static_cast<std::size_t>(x) * o.bits;
          row[bit / 8] |= static_cast<std::uint8_t>(indices[i] << (8 - o.bits - bit % 8));
          break;
        }
        case 16: {
          // With bitfields green keeps 6 bits, matching the masks above; without them each channel
          // has 5 and the top bit stays 0. Pure green is 0x07E0 in the first form and 0x03E0 in
          // the second.
          const std::uint32_t v = o.bitfields
                                      ? ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3)
                                      : ((p[0] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[2] >> 3);
          row[2 * x] = v & 0xFF;
          row[2 * x + 1] = v >> 8;
          break;
        }
        case 24:
          row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
          break;
        case 32:
          row[4 * x] = p[2], row[4 * x + 1] = p[1], row[4 * x + 2] = p[0];
          // The fourth byte is the one the 0xFF000000 mask selects as alpha in little-endian
          // order. Without bitfields the input has no alpha, and 0 is stored.
          row[4 * x + 3] = channels == 4 ? p[3] : 0;
          break;
      }
    }
  }
  return b;
}

}  // namespace quillery::test
