// SPDX-License-Identifier: GPL-3.0-or-later
#include "imaging/thumbnails.h"

#include <cstring>
#include <new>

#include "imaging/pixel_sink.h"

namespace quillery {

namespace {

// Receives the decoded rows and keeps only what the thumbnail needs: the pixels themselves for
// a cover within the box, otherwise the rows composited on white and fed to the resampler.
class ThumbnailSink final : public detail::PixelSink {
 public:
  // Runs after OnStart, whose target_ and redraw_ it relies on, and before the first Row. The size
  // given here is that of the decoded rows, which can be smaller than the cover when a JPEG was
  // decoded at a reduced scale.
  bool Frame(int width, int height, bool alpha) noexcept override {
    try {
      alpha_ = alpha;
      width_ = width;
      height_ = height;
      if (!redraw_) {
        // Without redrawing, the rows are stored as they come and later encoded with the
        // dimensions of target_, so a frame of another size has to be refused.
        if (width != target_.width || height != target_.height) return false;
        pixels_.resize(static_cast<std::size_t>(width) * height * 3);
      } else {
        resampler_.emplace(width, height, target_.width, target_.height, 3);
        if (alpha) flattened_.resize(static_cast<std::size_t>(width) * 3);
      }
      return true;
    } catch (const std::bad_alloc&) {
      // The method is noexcept, so an allocation failure that escaped would end the process.
      return false;
    }
  }

  bool Row(const std::uint8_t* px) noexcept override {
    // Keeps the writes below within what Frame allocated. Before Frame height_ is 0, so a row is
    // refused then too.
    if (rows_ >= height_) return false;
    const std::size_t w = static_cast<std::size_t>(width_);
    if (!redraw_) {
      std::uint8_t* out = pixels_.data() + static_cast<std::size_t>(rows_) * w * 3;
      if (alpha_) {
        for (std::size_t x = 0; x < w; ++x) std::memcpy(out + 3 * x, px + 4 * x, 3);
      } else {
        std::memcpy(out, px, w * 3);
      }
    } else if (alpha_) {
      for (std::size_t x = 0; x < w; ++x) {
        const unsigned a = px[4 * x + 3];
        for (int c = 0; c < 3; ++c) {
          // Blends with white, and the 127 rounds to nearest: colour 100 at alpha 128 gives (12800
          // + 32385 + 127) / 255 = 177. Alpha 0 gives 255 and alpha 255 leaves the colour as it
          // is.
          flattened_[3 * x + c] =
              static_cast<std::uint8_t>((px[4 * x + c] * a + 255u * (255u - a) + 127u) / 255u);
        }
      }
      resampler_->AddRow(flattened_.data());
    } else {
      resampler_->AddRow(px);
    }
    ++rows_;
    return true;
  }

  // The thumbnail's pixels once every row arrived.
  std::optional<std::vector<std::uint8_t>> Pixels() {
    // A decode that stopped early, or never reached Frame, gives no thumbnail. Call this once: the
    // pixels are moved out.
    if (height_ == 0 || rows_ != height_) return std::nullopt;
    if (!redraw_) return std::move(pixels_);
    return resampler_->Finish();
  }
  ImageSize Target() const { return target_; }

 protected:
  std::optional<ImageSize> OnStart(int width, int height) noexcept override {
    const std::optional<ImageSize> size = ThumbnailSize(width, height);
    if (!size) return std::nullopt;
    target_ = *size;
    // Decided from the cover's full size, so a cover that is decoded smaller still goes through
    // the resampler.
    redraw_ = width > kThumbnailBox || height > kThumbnailBox;
    return target_;
  }

 private:
  ImageSize target_;
  bool redraw_ = false;
  bool alpha_ = false;
  int width_ = 0;
  int height_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint8_t> flattened_;
  std::optional<detail::Resampler> resampler_;
};

}  // namespace

std::optional<ImageSize> ThumbnailSize(int width, int height) {
  if (width < 1 || height < 1) return std::nullopt;
  if (width <= kThumbnailBox && height <= kThumbnailBox) return ImageSize{width, height};
  const ImageSize size = FitInBox(width, height, kThumbnailBox, kThumbnailBox);
  if (size.width < 1 || size.height < 1) return std::nullopt;
  return size;
}

std::optional<std::string> MakeThumbnail(const std::uint8_t* data, std::size_t size) {
  try {
    ThumbnailSink sink;
    if (!detail::DecodeInto(data, size, sink)) return std::nullopt;
    const std::optional<std::vector<std::uint8_t>> pixels = sink.Pixels();
    if (!pixels) return std::nullopt;
    return EncodeJpegBase64(pixels->data(), sink.Target().width, sink.Target().height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace quillery
