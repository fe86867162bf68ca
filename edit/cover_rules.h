// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rules of a new cover the user picks in the editor: the file-size limit, the fit into the
// editor's cover view, the texts of its dialog and boxes, and the statement that stores it.
#include <cstdint>
#include <string>
#include <string_view>

#include "imaging/image_codec.h"

namespace quillery {

// The editor's cover view, which the new thumbnail fills on one side.
inline constexpr int kCoverViewWidth = 120;
inline constexpr int kCoverViewHeight = 180;
// Largest accepted file, inclusive: 3 MiB.
inline constexpr std::int64_t kCoverFileLimit = 3 * 1048576;

inline constexpr const char* kCoverDialogTitle = "Select a Cover Image";
inline constexpr const char* kCoverTooLargeMessage =
    "The selected image is too large (max 3 MB).\n";
inline constexpr const char* kCoverUnreadableMessage = "Unable to load the selected image!\n";

// The image fitted into the cover view by FitInBox (small images are enlarged too), except that
// a side never rounds to 0: an extremely thin image keeps one pixel. Zero or negative sizes give
// 0 x 0.
ImageSize FitCoverToBox(int width, int height);

// The file's size in bytes; -1 when it does not exist, -2 for a folder.
std::int64_t CoverFileSize(const std::string& path);
// From 1 to 3,145,728 bytes inclusive.
bool CoverFileSizeAccepted(std::int64_t size);

// Stores the thumbnail text at once, whatever the editor does afterwards.
std::string CoverUpdateSql(std::string_view base64, std::int64_t id);

}  // namespace quillery
