// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Cover images in memory: decoding JPEG, PNG, TIFF and BMP data, smooth resizing, and the
// catalogue's thumbnail encoding (baseline JFIF at IJG quality 80, 2 x 2 chroma subsampling,
// standard Huffman tables, as one line of Base64). Pure functions: no state, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillery {

// An image whose header claims more pixels than this is refused before anything is allocated:
// a few hostile bytes must not be able to ask for gigabytes.
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;

struct ImageSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Pixels top row first, left to right. `rgb` holds 3 bytes a pixel; `alpha` holds one byte a
// pixel (not premultiplied) when the source had transparency, and is empty otherwise.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> alpha;
};

// Decodes JPEG, PNG, TIFF (first page) or BMP data, recognised by its signature. Nothing for
// any other data, for damaged data the decoder rejects, and for images over kMaxImagePixels.
std::optional<Image> DecodeImage(const std::uint8_t* data, std::size_t size);
inline std::optional<Image> DecodeImage(const std::vector<std::uint8_t>& bytes) {
  return DecodeImage(bytes.data(), bytes.size());
}

// Whether DecodeImage would succeed, without holding the pixels: a JPEG is decoded at the
// smallest scale its decoder offers.
bool IsDecodableImage(const std::uint8_t* data, std::size_t size);

// w x h scaled by min(boxWidth / w, boxHeight / h) (double precision), each side rounded to the
// nearest integer with halves away from zero. Enlarges small sizes too; a side may come out 0.
ImageSize FitInBox(int width, int height, int boxWidth, int boxHeight);

// The image resampled smoothly (a tent filter widened to the reduction when shrinking, plain
// bilinear when enlarging) to width x height, both at least 1. Alpha, if any, is resampled as
// its own channel; nothing is composited.
Image ResizeImage(const Image& image, int width, int height);

// Baseline JFIF of 3-byte RGB pixels (top row first) at IJG quality 80 with 2 x 2 chroma
// subsampling. Nothing when the size is not positive or encoding fails.
std::optional<std::vector<std::uint8_t>> EncodeJpeg(const std::uint8_t* rgb, int width, int height);

// EncodeJpeg followed by one line of standard Base64: the text of column imageData.
std::optional<std::string> EncodeJpegBase64(const std::uint8_t* rgb, int width, int height);

}  // namespace quillery
