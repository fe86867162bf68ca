// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG decoding from memory into a PixelSink (libjpeg).
//
// libjpeg reports fatal errors by longjmp. It is driven from one small "frame" function that
// calls setjmp and holds nothing with a destructor; everything that needs releasing lives in a
// plain state struct owned by the caller, which cleans up on both paths.
// The sink is only called from the frame itself, never from inside the library, so a jump
// never crosses a C++ frame.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "imaging/pixel_sink.h"

namespace quillery::detail {

namespace {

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

bool DecodeJpegFrame(JpegDecodeState& s, const std::uint8_t* data, std::size_t size,
                     PixelSink& sink) {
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
  if (!sink.Frame(static_cast<int>(width), static_cast<int>(s.cinfo.output_height), false))
    return false;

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

}  // namespace quillery::detail
