// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal to the image code: decoders hand their pixels over row by row, so that a consumer
// that shrinks (the thumbnail maker) never needs the whole decoded image in memory.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "imaging/image_codec.h"

namespace quillery::detail {

class PixelSink {
 public:
  virtual ~PixelSink() = default;

  // Called once with the size that the header claims. Refuses empty and oversized images;
  // otherwise returns the smallest size the decoder may deliver instead of the stored one
  // (a JPEG decoder can shrink cheaply in the DCT domain), or nothing to stop decoding.
  std::optional<ImageSize> Start(std::int64_t width, std::int64_t height) noexcept {
    if (width < 1 || height < 1 || width > kMaxImagePixels || height > kMaxImagePixels ||
        width * height > kMaxImagePixels) {
      return std::nullopt;
    }
    return OnStart(static_cast<int>(width), static_cast<int>(height));
  }
  // The size actually delivered (at least the one Start asked for, at most the stored one) and
  // whether each pixel carries alpha (4 bytes RGBA, straight) or not (3 bytes RGB).
  virtual bool Frame(int width, int height, bool alpha) noexcept = 0;
  // One row, top row first; exactly `height` calls when decoding succeeds. False stops.
  virtual bool Row(const std::uint8_t* pixels) noexcept = 0;

 protected:
  virtual std::optional<ImageSize> OnStart(int width, int height) noexcept = 0;
};

// Picks the decoder by signature. True when the sink received every row.
bool DecodeInto(const std::uint8_t* data, std::size_t size, PixelSink& sink);

bool DecodeJpeg(const std::uint8_t* data, std::size_t size, PixelSink& sink);
bool DecodePng(const std::uint8_t* data, std::size_t size, PixelSink& sink);
bool DecodeTiff(const std::uint8_t* data, std::size_t size, PixelSink& sink);
bool DecodeBmp(const std::uint8_t* data, std::size_t size, PixelSink& sink);

// A separable resampler fed one source row at a time. Shrinking uses a tent filter whose width
// follows the reduction (every source pixel counts, so nothing aliases); enlarging is bilinear.
class Resampler {
 public:
  using Float4 = float __attribute__((vector_size(16)));

  // Sizes at least 1; `channels` bytes a pixel, 1 to 4.
  Resampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int channels);
  void AddRow(const std::uint8_t* row);
  // The destination pixels once every source row was added.
  std::vector<std::uint8_t> Finish() const;

 private:
  struct Taps {
    std::vector<int> first;     // first source index for each destination index
    std::vector<int> count;     // number of source indices used
    std::vector<float> weight;  // `stride` weights for each destination index
    int stride = 0;
  };
  static Taps MakeTaps(int src, int dst);

  int srcWidth_, srcHeight_, dstWidth_, dstHeight_, channels_;
  Taps horizontal_, vertical_;
  std::vector<float> rows_;    // each source row already filtered horizontally
  std::vector<float> floats_;  // the source row being added, as floats
  int rowsAdded_ = 0;
};

}  // namespace quillery::detail
