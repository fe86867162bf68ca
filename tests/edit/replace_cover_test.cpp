// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing a thumbnail from real image files, stored in a real catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_database.h"
#include "edit/cover_rules.h"
#include "edit/replace_cover.h"
#include "imaging/base64.h"
#include "imaging/image_codec.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;
using Status = CoverReplacement::Status;

// Fills the RGB buffer with a repeating byte pattern (i * 7, cut to 8 bits) and encodes it. If
// encoding fails, the expectation is recorded and an empty string comes back, so the caller's test
// carries on and fails at its own checks too.
std::string JpegFile(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  const auto jpeg = EncodeJpeg(rgb.data(), width, height);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// A bottom-up 24-bit BMP, which the picker's filter does not offer but the decoders read.
std::string BmpFile(int width, int height) {
  // BMP rows are padded to a multiple of 4 bytes: 30 pixels take 90 bytes and are stored in 92, so
  // a 30 x 45 file is 54 + 92 * 45 = 4194 bytes.
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(row * height);
  std::string out(size, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Little-endian, as BMP headers require, whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  // Pixels start right after the 14-byte file header and the 40-byte info header.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  // A positive height is what marks the rows as stored bottom-up.
  put32(22, static_cast<std::uint32_t>(height));
  // One plane and 24 bits per pixel; the upper bytes of both 16-bit fields stay zero from the
  // fill.
  out[26] = 1;
  out[28] = 24;
  for (std::size_t i = 54; i < out.size(); ++i) out[i] = static_cast<char>(0x80);
  return out;
}

class CoverFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. Book 3 is the one replaced, book 4
    // shows whether an update touches other rows.
    ASSERT_TRUE(db_.open()) << db_.lastError();
    ASSERT_TRUE(
        db_.execute("INSERT INTO books (id, title, imageData) VALUES (3, 'Book', 'OLD'), "
                    "(4, 'Other', 'KEEP');"));
  }
  std::string ImageData(int id) {
    EXPECT_TRUE(db_.query("SELECT imageData FROM books WHERE id=" + std::to_string(id) + ";"));
    // A missing row reads as an empty string, so it looks the same as an empty column.
    std::string v = db_.nextRow() ? db_.columnText(0) : "";
    db_.finishQuery();
    return v;
  }
  // The stored thumbnail decoded again.
  ImageSize StoredSize() {
    const auto bytes = DecodeBase64(ImageData(3));
    if (!bytes) return {};
    const auto image = DecodeImage(*bytes);
    return image ? ImageSize{image->width, image->height} : ImageSize{};
  }
  // Must stay declared before db_: the database path comes from it, and members are destroyed in
  // reverse order, so the database goes before its directory.
  TempDir dir_;
  CatalogDatabase db_{dir_.file("books.db")};
};

TEST_F(CoverFile, StoredThumbnailFillsTheViewOnOneSide) {
  // The view is 120 x 180. 1000 x 500 scales by 0.12 to 120 x 60, 60 x 90 is enlarged twice, and
  // 1000 x 1001 gives a height of 120.12, stored as 120.
  const std::vector<std::pair<ImageSize, ImageSize>> cases = {{{600, 900}, {120, 180}},
                                                              {{1000, 500}, {120, 60}},
                                                              {{60, 90}, {120, 180}},
                                                              {{1000, 1001}, {120, 120}}};
  for (const auto& [source, fitted] : cases) {
    SCOPED_TRACE(std::to_string(source.width) + " x " + std::to_string(source.height));
    test::WriteFile(dir_.file("cover.jpg"), JpegFile(source.width, source.height));
    const CoverReplacement r = ReplaceCoverFromFile(&db_, dir_.file("cover.jpg"), 3);
    EXPECT_EQ(r.status, Status::Stored);
    EXPECT_EQ((ImageSize{r.image.width, r.image.height}), fitted);
    EXPECT_EQ(StoredSize(), fitted);
  }
  EXPECT_EQ(ImageData(3).find_first_of("\r\n"), std::string::npos);  // one line
  EXPECT_EQ(ImageData(4), "KEEP");
}

TEST_F(CoverFile, SizeLimitsAndUnreadableFiles) {
  std::string atLimit = JpegFile(60, 90);
  // Exactly at the limit must still be stored; the one byte added for over.jpg must tip it over.
  atLimit.resize(static_cast<std::size_t>(kCoverFileLimit),
                 '\0');  // trailing bytes after the image
  test::WriteFile(dir_.file("limit.jpg"), atLimit);
  test::WriteFile(dir_.file("over.jpg"), atLimit + '\0');
  test::WriteFile(dir_.file("empty.jpg"), "");
  test::WriteFile(dir_.file("text.jpg"), "not an image at all");
  test::WriteFile(dir_.file("cover.bmp"), BmpFile(30, 45));
  // Empty and missing files share the TooLarge status with oversized ones; Unreadable is for
  // content that was read but does not decode.
  const std::vector<std::pair<std::string, Status>> cases = {
      {"limit.jpg", Status::Stored},    {"over.jpg", Status::TooLarge},
      {"empty.jpg", Status::TooLarge},  {"missing.jpg", Status::TooLarge},
      {"text.jpg", Status::Unreadable}, {"cover.bmp", Status::Stored},
  };
  for (const auto& [name, status] : cases) {
    // Reset before each file, or the thumbnail stored by an earlier case would look like a change
    // made by this one.
    ASSERT_TRUE(db_.execute("UPDATE books SET imageData='OLD' WHERE id=3;"));
    const CoverReplacement r = ReplaceCoverFromFile(&db_, dir_.file(name), 3);
    EXPECT_EQ(r.status, status) << name;
    // Checks both directions: the column changes when the status is Stored and keeps its old value
    // otherwise.
    EXPECT_EQ(ImageData(3) != "OLD", status == Status::Stored) << name;
  }
  EXPECT_EQ(ReplaceCoverFromFile(&db_, dir_.path().string(), 3).status, Status::TooLarge);
}

TEST_F(CoverFile, AFailedUpdateStillGivesTheImageToShow) {
  // The trigger aborts updates only, so the SELECT in ImageData still works and can show that the
  // old value survived.
  ASSERT_TRUE(
      db_.execute("CREATE TRIGGER refuse BEFORE UPDATE ON books "
                  "BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  test::WriteFile(dir_.file("cover.jpg"), JpegFile(600, 900));
  const CoverReplacement r = ReplaceCoverFromFile(&db_, dir_.file("cover.jpg"), 3);
  EXPECT_EQ(r.status, Status::NotStored);
  EXPECT_EQ(r.image.width, 120);
  EXPECT_EQ(ImageData(3), "OLD");
}

}  // namespace
}  // namespace quillery
