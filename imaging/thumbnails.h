// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Cover bytes → the text of column imageData: a baseline JPEG (IJG quality 80) of the cover
// fitted into 180 x 180, as one line of standard Base64. The codecs themselves (decoding,
// resizing, encoding a thumbnail from pixels) are in imaging/image_codec.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image_codec.h"

namespace quillery {

inline constexpr int kThumbnailBox = 180;

// The size of the thumbnail of a w x h cover: unchanged within 180 x 180, otherwise fitted into
// the box with FitInBox. Nothing when a side would round to 0 (a 2000 x 3 strip).
std::optional<ImageSize> ThumbnailSize(int width, int height);

// Nothing when the bytes are not a decodable JPEG, PNG, TIFF or BMP image, when the image claims
// more than kMaxImagePixels, or when its thumbnail would have a side of 0. A larger cover is
// drawn smoothly onto white (transparency shows white); one within the box is encoded as
// decoded, its alpha dropped. Large JPEG covers are decoded at a reduced DCT scale first.
std::optional<std::string> MakeThumbnail(const std::uint8_t* data, std::size_t size);
inline std::optional<std::string> MakeThumbnail(const std::vector<std::uint8_t>& bytes) {
  return MakeThumbnail(bytes.data(), bytes.size());
}

}  // namespace quillery
