// SPDX-License-Identifier: GPL-3.0-or-later
#include "imaging/image_codec.h"

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imaging/base64.h"
#include "imaging/pixel_sink.h"

namespace quillery {

namespace detail {

bool DecodeInto(const std::uint8_t* data, std::size_t size, PixelSink& sink) {
  // Four bytes are enough for the JPEG, TIFF and BMP tests below; the PNG test checks for its
  // eight itself.
  if (data == nullptr || size < 4) return false;
  if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return DecodeJpeg(data, size, sink);
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(data, kPng, 8) == 0) return DecodePng(data, size, sink);
  // The byte order mark decides where the version sits: "II" is little-endian (42, 0) and "MM"
  // big-endian (0, 42). Version 43 is BigTIFF.
  if ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
      (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43))) {
    return DecodeTiff(data, size, sink);
  }
  if (data[0] == 'B' && data[1] == 'M') return DecodeBmp(data, size, sink);
  return false;
}

namespace {

// Tent kernel on [-1, 1].
double Tent(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Clamps before the cast, because converting an out-of-range float to an integer type is
// undefined. Halves round up: 127.5 gives 128.
std::uint8_t ToByte(float v) {
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  // v is positive here, so adding a half and truncating rounds to nearest.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

// Works out, for each destination pixel, which source pixels feed it and with what weight.
// Shrinking 4 to 2 gives scale 2 and spread 2; pixel 0 has its centre at 1.0 and covers sources 0
// to 2 with tent values 0.75, 0.75 and 0.25, which divided by their total 1.75 become about 0.43,
// 0.43 and 0.14. Both sizes must be at least 1.
Resampler::Taps Resampler::MakeTaps(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  // Shrinking widens the kernel so that each destination pixel averages its whole footprint.
  const double spread = std::max(scale, 1.0);
  // ceil(c + spread) - floor(c - spread) never exceeds this.
  t.stride = static_cast<int>(std::ceil(spread)) * 2 + 2;
  t.first.resize(dst);
  t.count.resize(dst);
  // One flat table: the weights of destination i start at i * stride, count[i] of them are used,
  // and the first applies to source pixel first[i].
  t.weight.assign(static_cast<std::size_t>(dst) * t.stride, 0.0f);
  std::vector<double> ws(t.stride);
  for (int i = 0; i < dst; ++i) {
    // Pixel centres lie at half positions, so both grids line up at their outer edges instead of
    // drifting by half a pixel.
    const double centre = (i + 0.5) * scale;
    int lo = std::max(static_cast<int>(std::floor(centre - spread)), 0);
    int hi = std::min(static_cast<int>(std::ceil(centre + spread)), src);
    hi = std::min(hi, lo + t.stride);
    double total = 0.0;
    for (int s = lo; s < hi; ++s) {
      ws[s - lo] = Tent((s + 0.5 - centre) / spread);
      total += ws[s - lo];
    }
    if (total <= 0.0) {  // cannot happen for sane sizes; fall back to the nearest pixel
      lo = std::min(static_cast<int>(centre), src - 1);
      hi = lo + 1;
      ws[0] = total = 1.0;
    }
    t.first[i] = lo;
    t.count[i] = hi - lo;
    // Dividing by the total makes the weights sum to 1. Without it, pixels near the border, where
    // the kernel is cut off, would come out darker.
    for (int s = 0; s < hi - lo; ++s) {
      t.weight[static_cast<std::size_t>(i) * t.stride + s] = static_cast<float>(ws[s] / total);
    }
  }
  return t;
}

Resampler::Resampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int channels)
    : srcWidth_(srcWidth),
      srcHeight_(srcHeight),
      dstWidth_(dstWidth),
      dstHeight_(dstHeight),
      channels_(channels),
      horizontal_(MakeTaps(srcWidth, dstWidth)),
      vertical_(MakeTaps(srcHeight, dstHeight)),
      rows_(),
      floats_(static_cast<std::size_t>(srcWidth) * channels + 1, 0.0f) {
  // Reserved, not filled: a header that lies about its height costs address space only.
  rows_.reserve(static_cast<std::size_t>(srcHeight) * dstWidth * channels);
}

// Runs the horizontal pass on one source row and appends the result as unrounded floats. Rows
// beyond srcHeight_ are ignored, which also keeps rows_ within the capacity reserved by the
// constructor, so the resize does not reallocate.
void Resampler::AddRow(const std::uint8_t* row) {
  if (rowsAdded_ >= srcHeight_) return;
  rows_.resize(rows_.size() + static_cast<std::size_t>(dstWidth_) * channels_);
  float* out = rows_.data() + static_cast<std::size_t>(rowsAdded_) * dstWidth_ * channels_;
  if (channels_ == 3 || channels_ == 4) {
    // All channels of a pixel in one 4-wide vector: each channel still sums its taps in the
    // same order with the same products, so the result is bit for bit the scalar one. The
    // row is turned into floats once (one float of padding lets the last RGB pixel load 4).
    const std::size_t n = static_cast<std::size_t>(srcWidth_) * channels_;
    for (std::size_t i = 0; i < n; ++i) floats_[i] = row[i];
    for (int x = 0; x < dstWidth_; ++x) {
      const float* w = horizontal_.weight.data() + static_cast<std::size_t>(x) * horizontal_.stride;
      const float* p = floats_.data() + static_cast<std::size_t>(horizontal_.first[x]) * channels_;
      const int count = horizontal_.count[x];
      Float4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = 0; k < count; ++k, p += channels_) {
        Float4 px;
        // memcpy loads four floats from an address that need not be aligned for a vector. With
        // three channels the fourth lane holds the next pixel's first channel or the padding, and
        // is not written out.
        std::memcpy(&px, p, sizeof px);
        sum += w[k] * px;
      }
      out[0] = sum[0];
      out[1] = sum[1];
      out[2] = sum[2];
      if (channels_ == 4) out[3] = sum[3];
      out += channels_;
    }
  } else {
    // Other channel counts read the bytes directly, one channel at a time, stepping by channels_
    // from tap to tap.
    for (int x = 0; x < dstWidth_; ++x) {
      const float* w = horizontal_.weight.data() + static_cast<std::size_t>(x) * horizontal_.stride;
      const std::uint8_t* p = row + static_cast<std::size_t>(horizontal_.first[x]) * channels_;
      const int count = horizontal_.count[x];
      for (int c = 0; c < channels_; ++c) {
        float v = 0;
        for (int k = 0; k < count; ++k) v += w[k] * p[k * channels_ + c];
        out[c] = v;
      }
      out += channels_;
    }
  }
  ++rowsAdded_;
}

// Runs the vertical pass over the rows stored by AddRow. Values are rounded to bytes here, once,
// so the two passes do not add up two rounding errors.
std::vector<std::uint8_t> Resampler::Finish() const {
  const std::size_t rowFloats = static_cast<std::size_t>(dstWidth_) * channels_;
  std::vector<std::uint8_t> out(rowFloats * dstHeight_);
  std::vector<float> acc(rowFloats);
  for (int y = 0; y < dstHeight_; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = vertical_.weight.data() + static_cast<std::size_t>(y) * vertical_.stride;
    for (int k = 0; k < vertical_.count[y]; ++k) {
      const int s = vertical_.first[y] + k;
      // Source rows rise with k, so after the first absent one the rest are absent too. The
      // weights are not rescaled, so an output row that is partly covered fades towards black.
      if (s >= rowsAdded_) break;  // rows a damaged image never delivered count as black
      const float* src = rows_.data() + static_cast<std::size_t>(s) * rowFloats;
      // Adds whole rows rather than walking down columns, which keeps memory access sequential.
      for (std::size_t i = 0; i < rowFloats; ++i) acc[i] += w[k] * src[i];
    }
    std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * rowFloats;
    for (std::size_t i = 0; i < rowFloats; ++i) o[i] = ToByte(acc[i]);
  }
  return out;
}

namespace {

// Collects the whole image as decoded.
class ImageSink final : public PixelSink {
 public:
  std::optional<Image> image;

  // Builds the image in a local and moves it in after both reservations succeed, so running out of
  // memory leaves `image` untouched and is reported as false from this noexcept method.
  bool Frame(int width, int height, bool alpha) noexcept override {
    try {
      Image im;
      im.width = width;
      im.height = height;
      // Reserved and filled row by row: a header that lies about the size costs address space
      // only until rows really arrive.
      im.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
      if (alpha) im.alpha.reserve(static_cast<std::size_t>(width) * height);
      image = std::move(im);
      alpha_ = alpha;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Refuses rows before Frame or past the stated height. That bound also keeps both resizes inside
  // the reserved capacity, so they do not allocate.
  bool Row(const std::uint8_t* pixels) noexcept override {
    if (!image || row_ >= static_cast<std::size_t>(image->height)) return false;
    const std::size_t w = static_cast<std::size_t>(image->width);
    image->rgb.resize(image->rgb.size() + w * 3);
    std::uint8_t* rgb = image->rgb.data() + row_ * w * 3;
    if (alpha_) {
      image->alpha.resize(image->alpha.size() + w);
      std::uint8_t* a = image->alpha.data() + row_ * w;
      for (std::size_t x = 0; x < w; ++x) {
        rgb[3 * x] = pixels[4 * x];
        rgb[3 * x + 1] = pixels[4 * x + 1];
        rgb[3 * x + 2] = pixels[4 * x + 2];
        a[x] = pixels[4 * x + 3];
      }
    } else {
      std::memcpy(rgb, pixels, w * 3);
    }
    ++row_;
    return true;
  }

  bool Complete() const { return image && row_ == static_cast<std::size_t>(image->height); }

 protected:
  // Asks for the full source size, so a JPEG is not decoded at a reduced scale.
  std::optional<ImageSize> OnStart(int width, int height) noexcept override {
    return ImageSize{width, height};
  }

 private:
  bool alpha_ = false;
  std::size_t row_ = 0;
};

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to
// EncodeJpegFrame. Nothing in that frame has a destructor, so the jump skips no C++ clean-up.
struct JpegEncodeError {
  // Must stay the first member: JpegEncodeErrorExit casts a pointer to it back to the whole struct
  // to reach `jump`.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void JpegEncodeErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegEncodeError*>(cinfo->err)->jump, 1);
}
void JpegIgnoreMessage(j_common_ptr) {}

// Lives in EncodeJpeg rather than in the frame that calls setjmp, so its values are still defined
// after a jump and can be used for clean-up.
struct JpegEncodeState {
  jpeg_compress_struct cinfo;
  JpegEncodeError err;
  unsigned char* buffer = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long size = 0;
  bool created = false;
};

bool EncodeJpegFrame(JpegEncodeState& s, const std::uint8_t* rgb, int width, int height) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_compress(&s.cinfo);
  s.created = true;
  jpeg_mem_dest(&s.cinfo, &s.buffer, &s.size);
  s.cinfo.image_width = static_cast<JDIMENSION>(width);
  s.cinfo.image_height = static_cast<JDIMENSION>(height);
  s.cinfo.input_components = 3;
  s.cinfo.in_color_space = JCS_RGB;
  // The defaults are what the thumbnail format asks for: JFIF, YCbCr with 2 x 2 chroma,
  // standard Huffman tables, sequential (baseline) coding.
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo, 80, TRUE);
  jpeg_start_compress(&s.cinfo, TRUE);
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(s.cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&s.cinfo, &row, 1);
  }
  jpeg_finish_compress(&s.cinfo);
  return true;
}

// Takes every row at the smallest size the decoder offers and keeps none of them.
class CheckSink final : public PixelSink {
 public:
  bool Frame(int, int height, bool) noexcept override {
    // This is the height the decoder delivers, not the one in the file: an 800-row JPEG decoded at
    // 1/8 announces 100 rows.
    expected_ = height;
    return true;
  }
  bool Row(const std::uint8_t*) noexcept override { return ++rows_ <= expected_; }
  // The test for a positive height keeps a sink whose Frame was not called, with 0 of 0 rows, from
  // counting as complete.
  bool Complete() const { return expected_ > 0 && rows_ == expected_; }

 protected:
  // Any scale covers 1 x 1, so the JPEG decoder stops at its first choice, 1/8.
  std::optional<ImageSize> OnStart(int, int) noexcept override { return ImageSize{1, 1}; }

 private:
  int expected_ = 0;
  int rows_ = 0;
};

}  // namespace

}  // namespace detail

std::optional<Image> DecodeImage(const std::uint8_t* data, std::size_t size) {
  detail::ImageSink sink;
  if (!detail::DecodeInto(data, size, sink) || !sink.Complete()) return std::nullopt;
  // A member of a local is not moved implicitly on return; without std::move the pixels would be
  // copied.
  return std::move(sink.image);
}

bool IsDecodableImage(const std::uint8_t* data, std::size_t size) {
  detail::CheckSink sink;
  return detail::DecodeInto(data, size, sink) && sink.Complete();
}

ImageSize FitInBox(int width, int height, int boxWidth, int boxHeight) {
  if (width < 1 || height < 1) return {};
  const double scale =
      std::min(static_cast<double>(boxWidth) / width, static_cast<double>(boxHeight) / height);
  // std::lround rounds halves away from zero.
  return {static_cast<int>(std::lround(width * scale)),
          static_cast<int>(std::lround(height * scale))};
}

// Feeds the image through Resampler row by row and returns an empty Image if a size is below 1.
// The vectors must match the stated size: width * height * 3 bytes of rgb, and width * height of
// alpha unless it is empty.
Image ResizeImage(const Image& image, int width, int height) {
  Image out;
  if (width < 1 || height < 1 || image.width < 1 || image.height < 1) return out;
  const bool alpha = !image.alpha.empty();
  const int channels = alpha ? 4 : 3;
  detail::Resampler resampler(image.width, image.height, width, height, channels);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * channels);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* rgb = image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
    if (alpha) {
      const std::uint8_t* a = image.alpha.data() + static_cast<std::size_t>(y) * image.width;
      // Resampler takes interleaved channels, so colour and alpha are woven into one RGBA row here
      // and split again after Finish.
      for (int x = 0; x < image.width; ++x) {
        std::memcpy(&row[4 * x], rgb + 3 * x, 3);
        row[4 * x + 3] = a[x];
      }
      resampler.AddRow(row.data());
    } else {
      resampler.AddRow(rgb);
    }
  }
  std::vector<std::uint8_t> pixels = resampler.Finish();
  out.width = width;
  out.height = height;
  if (!alpha) {
    out.rgb = std::move(pixels);
    return out;
  }
  const std::size_t n = static_cast<std::size_t>(width) * height;
  out.rgb.resize(n * 3);
  out.alpha.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&out.rgb[3 * i], &pixels[4 * i], 3);
    out.alpha[i] = pixels[4 * i + 3];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> EncodeJpeg(const std::uint8_t* rgb, int width,
                                                    int height) {
  if (rgb == nullptr || width < 1 || height < 1 || width > JPEG_MAX_DIMENSION ||
      height > JPEG_MAX_DIMENSION) {
    return std::nullopt;
  }
  detail::JpegEncodeState s;
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = detail::JpegEncodeErrorExit;
  s.err.pub.output_message = detail::JpegIgnoreMessage;
  const bool ok = detail::EncodeJpegFrame(s, rgb, width, height);
  std::optional<std::vector<std::uint8_t>> out;
  if (ok && s.buffer != nullptr && s.size > 0) {
    try {
      out.emplace(s.buffer, s.buffer + s.size);
    } catch (const std::bad_alloc&) {
      out.reset();
    }
  }
  if (s.created) jpeg_destroy_compress(&s.cinfo);
  std::free(s.buffer);
  return out;
}

std::optional<std::string> EncodeJpegBase64(const std::uint8_t* rgb, int width, int height) {
  std::optional<std::vector<std::uint8_t>> jpeg = EncodeJpeg(rgb, width, height);
  if (!jpeg) return std::nullopt;
  return EncodeBase64(*jpeg);
}

}  // namespace quillery
