// SPDX-License-Identifier: GPL-3.0-or-later
// Cover thumbnails and the image codecs under them, on real images written by the reference
// libraries in the test itself.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiff.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/base64.h"
#include "imaging/image_codec.h"
#include "imaging/thumbnails.h"
#include "tests/support/image_fixtures.h"

namespace quillery {
namespace {

using test::Bytes;

// ---- reading the thumbnail back ------------------------------------------------------------

struct JpegFacts {
  // Stays 0 when the marker walk ends without meeting a frame header.
  int sofMarker = 0;  // 0xC0 for baseline
  bool jfif = false;
  int width = 0, height = 0, components = 0;
  int sampling[3][2] = {};  // h and v factors of Y, Cb, Cr
  bool progressive = false;
  // True when quantisation slots 0 and 1 both exist and hold the same 64 values that libjpeg
  // computes for quality 80.
  bool quality80Tables = false;
  // True when both DC and both AC Huffman tables equal libjpeg's defaults. Tables optimised for
  // one picture would normally make it false.
  bool standardHuffman = false;
};

// A missing table counts as different. Both arrays are compared at full size, so the entries past
// the last used symbol must match too.
bool SameHuffman(const JHUFF_TBL* a, const JHUFF_TBL* b) {
  return a && b && std::memcmp(a->bits, b->bits, sizeof a->bits) == 0 &&
         std::memcmp(a->huffval, b->huffval, sizeof a->huffval) == 0;
}

// Collects the facts in two ways: a hand walk over the markers gives the raw frame type, then
// libjpeg parses the header for the rest. The tables are judged against a second, unused
// compressor set up with known settings. The input must be a readable JPEG, because the standard
// error manager ends the process on a fatal error.
JpegFacts Inspect(const Bytes& jpeg) {
  JpegFacts f;
  // Walk the marker segments up to the first frame header.
  for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
    // The walk starts at 2 to step over the start-of-image marker, which has no length field.
    const int marker = jpeg[i + 1];
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie in the same range as
    // the frame headers but do not start a frame.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      f.sofMarker = marker;
      break;
    }
    // The big-endian length counts its own two bytes but not the two marker bytes, hence the extra
    // 2. A segment of length 16 moves i by 18.
    i += 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  // The error manager has to be in place before the create call, which may already report through
  // it.
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  // The source manager reads straight from this buffer without copying it, so jpeg must stay alive
  // until d is destroyed.
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  // Reading the header stops at the first scan. By then the tables sent before that scan are
  // loaded, and no pixels need decoding.
  jpeg_read_header(&d, TRUE);
  f.jfif = d.saw_JFIF_marker;
  f.width = static_cast<int>(d.image_width);
  f.height = static_cast<int>(d.image_height);
  f.components = d.num_components;
  // Bounded by the array as well as by the file: a one-component JPEG leaves the other rows at 0,
  // and a fourth component is ignored.
  for (int c = 0; c < 3 && c < d.num_components; ++c) {
    f.sampling[c][0] = d.comp_info[c].h_samp_factor;
    f.sampling[c][1] = d.comp_info[c].v_samp_factor;
  }
  f.progressive = d.progressive_mode;

  // What the reference encoder writes at quality 80 with its defaults.
  jpeg_compress_struct c;
  jpeg_error_mgr cerr;
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  // jpeg_set_defaults chooses its settings from the input colour space, so this must be set before
  // that call.
  c.in_color_space = JCS_RGB;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  // TRUE limits the table entries to the baseline range of 1 to 255. It must follow
  // jpeg_set_defaults, which would otherwise put its own quality back.
  jpeg_set_quality(&c, 80, TRUE);
  f.quality80Tables = true;
  // Slot 0 serves luma and slot 1 chroma. The null test comes before the memcmp because a file
  // need not define both slots.
  for (int t = 0; t < 2; ++t) {
    f.quality80Tables = f.quality80Tables && d.quant_tbl_ptrs[t] != nullptr &&
                        std::memcmp(d.quant_tbl_ptrs[t]->quantval, c.quant_tbl_ptrs[t]->quantval,
                                    sizeof c.quant_tbl_ptrs[t]->quantval) == 0;
  }
  f.standardHuffman = true;
  for (int t = 0; t < 2; ++t) {
    f.standardHuffman = f.standardHuffman &&
                        SameHuffman(d.dc_huff_tbl_ptrs[t], c.dc_huff_tbl_ptrs[t]) &&
                        SameHuffman(d.ac_huff_tbl_ptrs[t], c.ac_huff_tbl_ptrs[t]);
  }
  // The tables compared above live in memory owned by these two structs, so they are released
  // last. The returned facts hold plain copies and no pointers into them.
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  return f;
}

// The thumbnail text → its JPEG bytes, checking the text's form on the way.
Bytes JpegOf(const std::string& text) {
  // These are EXPECT checks because the ASSERT macros return without a value, which a function
  // returning Bytes cannot do.
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  std::optional<Bytes> bytes = DecodeBase64(text);
  EXPECT_TRUE(bytes.has_value());
  // Text that fails to decode has already failed the test. The empty buffer just lets the caller
  // go on.
  return bytes.value_or(Bytes{});
}

// Decodes the thumbnail with the project's own DecodeImage, so colour checks made through it cover
// that decoder as well as the encoder. A failed decode is recorded and gives an empty Image.
Image PixelsOf(const std::string& text) {
  std::optional<Image> image = DecodeImage(JpegOf(text));
  EXPECT_TRUE(image.has_value());
  return image.value_or(Image{});
}

// Points at the R, G, B bytes of one pixel inside the image's own buffer. There is no bounds
// check, so x and y must lie in the picture, and the pointer lasts no longer than the image. The
// cast makes the index arithmetic run in size_t instead of int.
const std::uint8_t* At(const Image& im, int x, int y) {
  return &im.rgb[(static_cast<std::size_t>(y) * im.width + x) * 3];
}

// Averages over channel bytes, not pixels. Empty buffers or different sizes give 1e9, so that a
// caller's upper limit fails instead of passing on nothing.
double MeanAbsDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / a.size();
}

// Joins packed RGB with an alpha value computed for each position, row by row from the top. rgb
// must hold at least w * h * 3 bytes.
Bytes Rgba(const Bytes& rgb, int w, int h, const std::function<std::uint8_t(int, int)>& alpha) {
  Bytes out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      out.insert(out.end(), {p[0], p[1], p[2], alpha(x, y)});
    }
  }
  return out;
}

// ---- sizes ---------------------------------------------------------------------------------

TEST(ThumbnailSize, FitsTheBoxWithHalvesAwayFromZero) {
  struct Case {
    int w, h;
    std::optional<ImageSize> expected;
  };
  // The longer side is brought down to 180 and the other follows: 600 x 900 scales by 0.2 to 120 x
  // 180. Sizes already within 180 x 180 stay as they are, down to 1 x 1. A side that rounds to 0,
  // or is 0 at the start, gives no size.
  const Case cases[] = {
      {600, 900, ImageSize{120, 180}},   {1000, 500, ImageSize{180, 90}},
      {150, 200, ImageSize{135, 180}},   {181, 10, ImageSize{180, 10}},  // 9.945 rounds up
      {180, 180, ImageSize{180, 180}},   {180, 7, ImageSize{180, 7}},
      {1, 1, ImageSize{1, 1}},           {360, 181, ImageSize{180, 91}},  // 90.5 rounds up
      {181, 360, ImageSize{91, 180}},    {2000, 3, std::nullopt},         // height 0.27
      {3, 2000, std::nullopt},           {0, 10, std::nullopt},
      {1600, 2400, ImageSize{120, 180}}, {1999, 1001, ImageSize{180, 90}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThumbnailSize(c.w, c.h), c.expected) << c.w << " x " << c.h;
  }
}

TEST(FitInBox, ScalesBothWaysIntoAnyBox) {
  struct Case {
    int w, h, boxW, boxH;
    ImageSize expected;
  };
  // Unlike ThumbnailSize, this enlarges: 60 x 90 doubles to 120 x 180. The tighter side decides
  // the scale, so 1000 x 1001 takes 0.12 from the width and its height of 120.12 becomes 120. A
  // side that rounds to nothing is reported as 0, not as a missing result.
  const Case cases[] = {
      {600, 900, 120, 180, {120, 180}}, {1000, 500, 120, 180, {120, 60}},
      {60, 90, 120, 180, {120, 180}},   {1000, 1001, 120, 180, {120, 120}},
      {2000, 3, 180, 180, {180, 0}},    {10, 10, 180, 180, {180, 180}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitInBox(c.w, c.h, c.boxW, c.boxH), c.expected) << c.w << " x " << c.h;
  }
}

TEST(MakeThumbnail, RealCoversGetTheirThumbnailSize) {
  enum Format { kPng, kJpeg, kBmp, kTiff };
  struct Case {
    Format format;
    int w, h;
    std::optional<ImageSize> expected;
  };
  // Repeats the size rules through real files. In the 1441 x 1447 case the width is 1441 * 180 /
  // 1447, about 179.25, so a nearly square cover ends one pixel short of square.
  const Case cases[] = {
      {kPng, 600, 900, ImageSize{120, 180}},    {kJpeg, 600, 900, ImageSize{120, 180}},
      {kBmp, 150, 200, ImageSize{135, 180}},    {kTiff, 1000, 500, ImageSize{180, 90}},
      {kPng, 181, 10, ImageSize{180, 10}},      {kJpeg, 181, 10, ImageSize{180, 10}},
      {kPng, 180, 180, ImageSize{180, 180}},    {kJpeg, 37, 23, ImageSize{37, 23}},
      {kPng, 360, 181, ImageSize{180, 91}},     {kJpeg, 185, 185, ImageSize{180, 180}},
      {kJpeg, 1999, 1001, ImageSize{180, 90}},  {kJpeg, 1600, 2400, ImageSize{120, 180}},
      {kJpeg, 1441, 1447, ImageSize{179, 180}}, {kPng, 2000, 3, std::nullopt},
      {kJpeg, 2000, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.w << " x " << c.h);
    const Bytes rgb = test::PatternRgb(c.w, c.h);
    const Bytes data = c.format == kPng    ? test::WritePng(rgb, c.w, c.h)
                       : c.format == kJpeg ? test::WriteJpeg(rgb, c.w, c.h)
                       : c.format == kBmp  ? test::WriteBmp(rgb, c.w, c.h)
                                           : test::WriteTiff(rgb, c.w, c.h);
    const std::optional<std::string> thumb = MakeThumbnail(data);
    // Must be an ASSERT: once both sides agree on having a value, the dereference of c.expected
    // further down is valid.
    ASSERT_EQ(thumb.has_value(), c.expected.has_value());
    // Reached without a thumbnail just for covers too narrow to have one, where nothing is left to
    // inspect.
    if (!thumb) continue;
    const JpegFacts f = Inspect(JpegOf(*thumb));
    EXPECT_EQ((ImageSize{f.width, f.height}), *c.expected);
  }
}

TEST(MakeThumbnail, WritesBaselineJfifAtQuality80With420Chroma) {
  const Bytes rgb = test::PhotoRgb(300, 200);
  const std::optional<std::string> thumb = MakeThumbnail(test::WritePng(rgb, 300, 200));
  ASSERT_TRUE(thumb);
  // The text must be one unbroken line, as some Base64 writers wrap theirs.
  EXPECT_EQ(thumb->find_first_of("\r\n"), std::string::npos);
  const JpegFacts f = Inspect(JpegOf(*thumb));
  EXPECT_EQ(f.sofMarker, 0xC0);
  EXPECT_TRUE(f.jfif);
  EXPECT_FALSE(f.progressive);
  EXPECT_EQ(f.components, 3);
  // Luma sampled 2 x 2 against 1 x 1 for both chroma components is what makes 4:2:0: one chroma
  // sample for four pixels.
  EXPECT_EQ(f.sampling[0][0], 2);
  EXPECT_EQ(f.sampling[0][1], 2);
  EXPECT_EQ(f.sampling[1][0], 1);
  EXPECT_EQ(f.sampling[1][1], 1);
  EXPECT_EQ(f.sampling[2][0], 1);
  EXPECT_EQ(f.sampling[2][1], 1);
  EXPECT_TRUE(f.quality80Tables);
  EXPECT_TRUE(f.standardHuffman);
  EXPECT_EQ((ImageSize{f.width, f.height}), (ImageSize{180, 120}));
}

TEST(MakeThumbnail, CoverWithinTheBoxIsEncodedAsDecoded) {
  const Bytes rgb = test::PatternRgb(90, 60);
  const std::optional<std::string> thumb = MakeThumbnail(test::WritePng(rgb, 90, 60));
  ASSERT_TRUE(thumb);
  const Image back = PixelsOf(*thumb);
  ASSERT_EQ(back.width, 90);
  ASSERT_EQ(back.height, 60);
  // The picture is not resized, so the loss of JPEG at quality 80 is the one difference allowed
  // for. The mean may reach just under 3 levels a channel.
  EXPECT_LT(MeanAbsDiff(back.rgb, rgb), 3.0);
}

TEST(MakeThumbnail, ShrunkCoverKeepsItsColoursInPlace) {
  // Large JPEGs take the reduced-DCT path, the others a full decode; both must average the
  // source faithfully, without flips, swaps or shifts.
  struct Case {
    bool jpeg;
    int w, h;
  };
  // 1600 x 2400 shrinks by a factor of 13.3, 800 x 1200 by 6.7 and 700 x 450 by 3.9, so large and
  // moderate reductions are both measured.
  for (const Case& c : {Case{true, 1600, 2400}, Case{false, 800, 1200}, Case{true, 700, 450}}) {
    SCOPED_TRACE(testing::Message() << (c.jpeg ? "jpeg " : "png ") << c.w << " x " << c.h);
    const Bytes rgb = test::PhotoRgb(c.w, c.h);
    // Quality 95 keeps the loss in the source file small, since the comparison below is against
    // the pixels from before it was written.
    const Bytes data =
        c.jpeg ? test::WriteJpeg(rgb, c.w, c.h, {.quality = 95}) : test::WritePng(rgb, c.w, c.h);
    const std::optional<std::string> thumb = MakeThumbnail(data);
    ASSERT_TRUE(thumb);
    const Image t = PixelsOf(*thumb);
    const std::optional<ImageSize> size = ThumbnailSize(c.w, c.h);
    ASSERT_EQ((ImageSize{t.width, t.height}), *size);
    // Source pixels per thumbnail pixel on each axis. They are taken from the rounded thumbnail
    // size, so the two can differ slightly.
    const double sx = double(c.w) / t.width, sy = double(c.h) / t.height;
    double worst = 0;
    // Checks a sparse grid of pixels. Each is compared with the plain mean of the source block it
    // covers: at 1600 wide, sx is 13.33 and tx = 5 covers source columns 66 to 79. All the factors
    // exceed 1, so no block is empty and n is not 0.
    for (int ty = 5; ty < t.height; ty += 17) {
      for (int tx = 5; tx < t.width; tx += 13) {
        for (int ch = 0; ch < 3; ++ch) {
          double sum = 0;
          int n = 0;
          for (int y = int(ty * sy); y < int((ty + 1) * sy); ++y) {
            for (int x = int(tx * sx); x < int((tx + 1) * sx); ++x, ++n) {
              sum += rgb[(static_cast<std::size_t>(y) * c.w + x) * 3 + ch];
            }
          }
          worst = std::max(worst, std::abs(sum / n - At(t, tx, ty)[ch]));
        }
      }
    }
    // The limit applies to the worst channel of the worst sampled pixel, so one misplaced area
    // cannot hide in an average. It leaves room for JPEG loss and for a resize filter that is not
    // a plain block mean.
    EXPECT_LT(worst, 12.0);
  }
}

TEST(MakeThumbnail, TransparencyShowsWhiteOnlyWhenRedrawn) {
  // Transparent pixels store blue; an opaque red square sits in the middle.
  auto make = [](int size) {
    Bytes rgba;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // The square covers the middle half of each axis: columns and rows 100 to 299 at size 400,
        // and 25 to 74 at size 100.
        const bool inside = x >= size / 4 && x < size * 3 / 4 && y >= size / 4 && y < size * 3 / 4;
        // The list type is spelled out because a bare braced list cannot be an operand of the
        // conditional operator.
        rgba.insert(rgba.end(), inside ? std::initializer_list<std::uint8_t>{220, 20, 20, 255}
                                       : std::initializer_list<std::uint8_t>{0, 0, 255, 0});
      }
    }
    return test::WritePng(rgba, size, size, {.channels = 4});
  };
  // 400 is larger than the box, so this picture is resized and its transparent parts are laid over
  // white.
  const std::optional<std::string> large = MakeThumbnail(make(400));
  ASSERT_TRUE(large);
  const Image big = PixelsOf(*large);
  ASSERT_EQ(big.width, 180);
  // Two opposite corners and the middle of the left edge. The red square falls at about 45 to 134
  // in the thumbnail, well away from all three.
  for (const std::uint8_t* p : {At(big, 2, 2), At(big, 177, 177), At(big, 2, 90)}) {
    EXPECT_GT(p[0], 245);
    EXPECT_GT(p[1], 245);
    EXPECT_GT(p[2], 245);
  }
  // The centre must stay close to the stored 220, 20, 20. A high blue value here would mean
  // swapped channels or hidden blue leaking in.
  EXPECT_GT(At(big, 90, 90)[0], 190);
  EXPECT_LT(At(big, 90, 90)[2], 60);

  // Within the box the picture is not redrawn: alpha is dropped and the stored colour stays.
  const std::optional<std::string> small = MakeThumbnail(make(100));
  ASSERT_TRUE(small);
  const Image little = PixelsOf(*small);
  ASSERT_EQ(little.width, 100);
  // At size 100 the pixel at 2, 2 is fully transparent and stores 0, 0, 255, so blue must come
  // back here, not white.
  EXPECT_LT(At(little, 2, 2)[0], 40);
  EXPECT_GT(At(little, 2, 2)[2], 215);
}

TEST(MakeThumbnail, ConcurrentCallsShareNothing) {
  const Bytes a = test::WriteJpeg(test::PhotoRgb(640, 480, 1), 640, 480);
  const Bytes b = test::WritePng(test::PhotoRgb(300, 500, 2), 300, 500);
  // Results from calls made one after another, before any thread starts, serve as the reference.
  const std::optional<std::string> expectA = MakeThumbnail(a), expectB = MakeThumbnail(b);
  ASSERT_TRUE(expectA && expectB);
  // Each thread writes its own element and the sum is read after both joins, so the counters need
  // no lock. A call that returns nothing also counts as a mismatch.
  int mismatches[2] = {0, 0};
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) mismatches[0] += MakeThumbnail(a) != expectA;
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) mismatches[1] += MakeThumbnail(b) != expectB;
  });
  ta.join();
  tb.join();
  EXPECT_EQ(mismatches[0] + mismatches[1], 0);
}

// ---- decoders ------------------------------------------------------------------------------

void ExpectImage(const std::optional<Image>& got, int w, int h, const Bytes& rgb,
                 const Bytes& alpha, int tolerance) {
  // The ASSERTs guard the dereferences and the indexing below. A failure leaves this helper alone,
  // so a caller's loop still goes on to its next case.
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->width, w);
  ASSERT_EQ(got->height, h);
  ASSERT_EQ(got->rgb.size(), rgb.size());
  ASSERT_EQ(got->alpha.size(), alpha.size());
  int worst = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i)
    worst = std::max(worst, std::abs(got->rgb[i] - rgb[i]));
  EXPECT_LE(worst, tolerance);
  // Alpha must match exactly even where the colours are given a tolerance. An empty expected
  // buffer means that the decoder must report no alpha at all.
  EXPECT_EQ(got->alpha, alpha);
}

// Alpha that varies over the picture; only values from 128 up where colour must survive.
std::uint8_t AlphaAt(int x, int y) {
  // Gives 128 to 255: at 3, 2 the sum is 133, the remainder 5 and the result 133. Colour
  // multiplied by alpha and rounded is off by up to half a level. Dividing again scales that by
  // 255 / alpha, about 2 at 128, so roughly one level is lost; small alphas would lose far more.
  return static_cast<std::uint8_t>(128 + (x * 37 + y * 11) % 128);
}

TEST(DecodeImage, PngForms) {
  // 13 x 11 is 143 pixels, so even if all colours differ they fit the 256 entries of a PNG
  // palette.
  constexpr int w = 13, h = 11;  // few enough colours for a palette
  const Bytes rgb = test::PatternRgb(w, h);
  Bytes gray, grayAlpha, grayRgb, alpha;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The gray pictures take the green channel as their value, and the decoder is expected to
      // repeat it in all three channels.
      const std::uint8_t g = rgb[(y * w + x) * 3 + 1];
      gray.push_back(g);
      grayAlpha.insert(grayAlpha.end(), {g, AlphaAt(x, y)});
      grayRgb.insert(grayRgb.end(), {g, g, g});
      alpha.push_back(AlphaAt(x, y));
    }
  }
  const Bytes rgba = Rgba(rgb, w, h, AlphaAt);
  // The cases refer to the buffers above and do not copy them, so those buffers must outlive the
  // table.
  struct Case {
    const char* name;
    const Bytes& pixels;
    test::PngOptions options;
    const Bytes& expectRgb;
    bool expectAlpha;
  };
  const Case cases[] = {
      {"rgb", rgb, {}, rgb, false},
      {"rgba", rgba, {.channels = 4}, rgb, true},
      {"gray", gray, {.channels = 1}, grayRgb, false},
      {"gray+alpha", grayAlpha, {.channels = 2}, grayRgb, true},
      {"palette", rgb, {.palette = true}, rgb, false},
      {"palette+tRNS", rgba, {.channels = 4, .palette = true}, rgb, true},
      {"16-bit rgba", rgba, {.channels = 4, .bitDepth = 16}, rgb, true},
      {"interlaced rgb", rgb, {.interlaced = true}, rgb, false},
      {"interlaced rgba", rgba, {.channels = 4, .interlaced = true}, rgb, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PNG is lossless, so the tolerance is 0 in every form, including interlaced, palette and
    // 16-bit ones.
    ExpectImage(DecodeImage(test::WritePng(c.pixels, w, h, c.options)), w, h, c.expectRgb,
                c.expectAlpha ? alpha : Bytes{}, 0);
  }
}

TEST(DecodeImage, JpegForms) {
  constexpr int w = 64, h = 48;
  const Bytes rgb = test::PatternRgb(w, h);
  Bytes grayRgb;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    grayRgb.insert(grayRgb.end(), {rgb[i + 1], rgb[i + 1], rgb[i + 1]});
  struct Case {
    const char* name;
    test::JpegOptions options;
    const Bytes& expect;
  };
  const Case cases[] = {
      {"baseline", {.quality = 95}, rgb},
      {"progressive", {.quality = 95, .progressive = true}, rgb},
      {"grayscale", {.quality = 95, .grayscale = true}, grayRgb},
      {"adobe cmyk", {.quality = 95, .cmyk = true}, rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Image> got = DecodeImage(test::WriteJpeg(rgb, w, h, c.options));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, w);
    ASSERT_EQ(got->height, h);
    EXPECT_TRUE(got->alpha.empty());
    // A mean is used because JPEG may miss single pixels by more, even at quality 95. The CMYK
    // case is held to the same limit against the RGB original, so inverted inks would fail it.
    EXPECT_LT(MeanAbsDiff(got->rgb, c.expect), 2.5);
  }
}

TEST(DecodeImage, TiffForms) {
  // Neither side is a multiple of 16, so the 3 x 2 tiles cover 48 x 32 and those at the right and
  // bottom are partly filled. Strips of 3 rows leave 2 rows for the last one.
  constexpr int w = 37, h = 29;
  const Bytes rgb = test::PatternRgb(w, h);
  const Bytes rgba = Rgba(rgb, w, h, AlphaAt);
  Bytes gray, grayRgb, alpha;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t g = rgb[(y * w + x) * 3 + 1];
      gray.push_back(g);
      grayRgb.insert(grayRgb.end(), {g, g, g});
      alpha.push_back(AlphaAt(x, y));
    }
  }
  struct Case {
    const char* name;
    const Bytes& pixels;
    test::TiffOptions options;
    const Bytes& expectRgb;
    bool expectAlpha;
  };
  const Case cases[] = {
      {"rgb", rgb, {}, rgb, false},
      {"rgb lzw, strips of 3 rows",
       rgb,
       {.compression = COMPRESSION_LZW, .rowsPerStrip = 3},
       rgb,
       false},
      {"rgb deflate, tiles",
       rgb,
       {.compression = COMPRESSION_ADOBE_DEFLATE, .tile = 16},
       rgb,
       false},
      {"gray", gray, {.channels = 1}, grayRgb, false},
      // libtiff premultiplies; undoing it may be one off.
      {"rgba", rgba, {.channels = 4}, rgb, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectImage(DecodeImage(test::WriteTiff(c.pixels, w, h, c.options)), w, h, c.expectRgb,
                c.expectAlpha ? alpha : Bytes{}, c.expectAlpha ? 1 : 0);
  }
  // Taller than one piece of rows: one row a strip, and tiles.
  const Bytes tall = test::PatternRgb(40, 150);
  // 150 strips of a single row each.
  ExpectImage(DecodeImage(test::WriteTiff(tall, 40, 150, {.rowsPerStrip = 1})), 40, 150, tall, {},
              0);
  // Ten rows of three tiles, where both the last column and the last row of tiles are partly
  // filled.
  ExpectImage(DecodeImage(test::WriteTiff(tall, 40, 150, {.tile = 16})), 40, 150, tall, {}, 0);
}

TEST(DecodeImage, BmpForms) {
  constexpr int w = 13, h = 7;  // odd width: rows carry padding
  // BMP rows are padded to a multiple of 4 bytes: 13 pixels take 39 bytes at 24 bits and are
  // stored as 40.
  const Bytes full = test::PatternRgb(w, h);
  // Palette pictures: n colours taken from the pattern.
  auto limited = [&](int n) {
    Bytes out;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // With 13 x 7 pixels, x + 2 * y reaches at most 24. So limited(200) really gives 25
        // colours: too many for 4 bits, but fitting in 8.
        const int k = (x + 2 * y) % n;
        // The max keeps n = 1 from dividing by zero. The third channel wraps once k passes 15, but
        // the second still differs for every k used here, so the colours stay distinct.
        out.insert(out.end(), {std::uint8_t(k * 255 / std::max(1, n - 1)),
                               std::uint8_t(200 - k * 3), std::uint8_t(k * 17)});
      }
    }
    return out;
  };
  // What 5 or 6 bits a channel give back.
  auto quantised = [&](const Bytes& src, bool rgb565) {
    Bytes out(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
      // In 565 the green channel, at index 1 of each triple, has 6 bits and the others have 5.
      const int bits = (rgb565 && i % 3 == 1) ? 6 : 5;
      const int max = (1 << bits) - 1;
      // Drops the low bits, then spreads the rest over 0 to 255 with rounding. With 5 bits, 200
      // becomes 25, and (25 * 255 + 15) / 31 gives 206. The decoder must round the same way, since
      // these cases allow no difference.
      out[i] = static_cast<std::uint8_t>(((src[i] >> (8 - bits)) * 255 + max / 2) / max);
    }
    return out;
  };
  const Bytes two = limited(2), sixteen = limited(16), many = limited(200);
  const Bytes q555 = quantised(full, false), q565 = quantised(full, true);
  const Bytes rgba = Rgba(full, w, h, AlphaAt);
  Bytes alpha;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) alpha.push_back(AlphaAt(x, y));
  struct Case {
    const char* name;
    const Bytes& pixels;
    test::BmpOptions options;
    const Bytes& expectRgb;
    bool expectAlpha;
  };
  // Each form must come back exactly. Bottom-up and top-down files expect the same picture, so a
  // missed flip fails. The 32-bit case written from plain RGB must yield no alpha.
  const Case cases[] = {
      {"1 bit", two, {.bits = 1}, two, false},
      {"4 bits", sixteen, {.bits = 4}, sixteen, false},
      {"8 bits", many, {.bits = 8}, many, false},
      {"8 bits, core header", many, {.bits = 8, .headerSize = 12}, many, false},
      {"16 bits 555", full, {.bits = 16}, q555, false},
      {"16 bits 565 masks", full, {.bits = 16, .bitfields = true}, q565, false},
      {"24 bits", full, {.bits = 24}, full, false},
      {"24 bits, top-down", full, {.bits = 24, .topDown = true}, full, false},
      {"24 bits, core header", full, {.bits = 24, .headerSize = 12}, full, false},
      {"24 bits, v4 header", full, {.bits = 24, .headerSize = 108}, full, false},
      {"32 bits", full, {.bits = 32}, full, false},
      {"32 bits with alpha, v5 header",
       rgba,
       {.bits = 32, .headerSize = 124, .bitfields = true},
       full,
       true},
      {"32 bits with alpha, top-down",
       rgba,
       {.bits = 32, .headerSize = 124, .topDown = true, .bitfields = true},
       full,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectImage(DecodeImage(test::WriteBmp(c.pixels, w, h, c.options)), w, h, c.expectRgb,
                c.expectAlpha ? alpha : Bytes{}, 0);
  }
}

// ---- hostile input -------------------------------------------------------------------------

void Put32Be(Bytes& b, std::size_t at, std::uint32_t v) {
  // Highest byte first, as PNG stores numbers. The buffer must already reach at + 4, since nothing
  // is added to it.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void Put32Le(Bytes& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first, as BMP stores numbers: 50000 is 0xC350 and is written as 50 C3 00 00.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A real JPEG whose frame header claims another size.
Bytes JpegClaiming(int w, int h) {
  // Just the size fields change. The tables and the data still belong to a 16 x 16 picture.
  Bytes jpeg = test::WriteJpeg(test::PatternRgb(16, 16), 16, 16);
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    if (jpeg[i + 1] == 0xC0) {
      // After the marker come two length bytes and one precision byte, so height sits at 5 and 6
      // and width at 7 and 8. Both are 16-bit big-endian: 60000 is stored as EA 60.
      jpeg[i + 5] = h >> 8, jpeg[i + 6] = h & 0xFF, jpeg[i + 7] = w >> 8, jpeg[i + 8] = w & 0xFF;
      return jpeg;
    }
    i += 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  return {};
}

// A real PNG whose header claims another size (with a correct checksum).
Bytes PngClaiming(std::uint32_t w, std::uint32_t h, bool interlaced = false) {
  Bytes png = test::WritePng(test::PatternRgb(16, 16), 16, 16, {.interlaced = interlaced});
  // The signature takes 8 bytes and the chunk length and type 4 each, which puts width at 16 and
  // height at 20.
  Put32Be(png, 16, w);
  Put32Be(png, 20, h);
  // Must come after both size changes. The checksum covers the 4 type bytes and 13 data bytes
  // starting at 12, and is stored right behind them at 29. With a stale one, a decoder could
  // refuse the file for that reason and the size would go untested.
  Put32Be(png, 29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

// A progressive JPEG that sends every coefficient of every component in three refinement
// steps: 568 scans, each a pass over the whole image.
Bytes JpegOfManyScans() {
  std::vector<jpeg_scan_info> scans;
  // One scan sends the DC values of all three components together. In a progressive file it has to
  // come before a component's AC scans, which may hold one component each.
  scans.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
  // The pairs are the previous and the current lowest bit sent: first everything from bit 2 up,
  // then bit 1, then bit 0. Three steps, three components and 63 coefficients make 567 scans, and
  // the DC scan makes 568.
  for (const auto& [ah, al] : {std::pair{0, 2}, std::pair{2, 1}, std::pair{1, 0}}) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 1; k < 64; ++k) scans.push_back({1, {c, 0, 0, 0}, k, k, ah, al});
    }
  }
  test::JpegOptions options;
  options.quality = 75;  // the library's own default
  // The encoder gets a pointer into scans, so the list must be complete by now and outlive the
  // write. Both hold, as WriteJpeg runs before this function returns.
  options.tune = [&scans](jpeg_compress_struct& cinfo) {
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(scans.size());
  };
  return test::WriteJpeg(test::PatternRgb(64, 64), 64, 64, options);
}

TEST(MakeThumbnail, HostileInputGivesNothing) {
  const Bytes jpeg = test::WriteJpeg(test::PatternRgb(200, 300), 200, 300);
  const Bytes png = test::WritePng(test::PatternRgb(200, 300), 200, 300);
  const Bytes tiff = test::WriteTiff(test::PatternRgb(200, 300), 200, 300);
  const Bytes bmp = test::WriteBmp(test::PatternRgb(200, 300), 200, 300);
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // n must not exceed the size of b.
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  // Takes the file by value, so each case damages its own copy and the shared original stays
  // whole.
  auto patched = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b;
  };
  Bytes garbage(4096);
  std::uint32_t s = 7;
  // A fixed starting value makes the same 4096 bytes on each run, so a failure can be repeated.
  for (auto& g : garbage) g = static_cast<std::uint8_t>((s = s * 1103515245u + 12345u) >> 16);
  Bytes flippedPng = png;
  flippedPng[40] ^= 0xFF;  // inside the image data: its checksum no longer matches

  struct Case {
    const char* name;
    Bytes data;
  };
  // The BMP patches hit these header fields: pixel offset at 10, header size at 14, width at 18,
  // height at 22, bits per pixel at 28 and compression at 30. The PNG cut at 33 ends right after
  // the header chunk: 8 signature bytes and 25 for the chunk. 10001 x 10000 is 100,010,000 pixels,
  // just over the 100 million of the 10000 x 10000 cases.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0xFF}},
      {"random bytes", garbage},
      {"GIF", text("GIF89a\x01\x00\x01\x00\x80\x00\x00")},
      {"WebP", text("RIFF\x24\x00\x00\x00WEBPVP8 ")},
      {"SVG", text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>")},
      {"XHTML page", text("<?xml version=\"1.0\"?><html><body><img src=\"c.jpg\"/></body></html>")},
      {"JPEG start only", {0xFF, 0xD8, 0xFF}},
      {"JPEG cut inside its headers", cut(jpeg, 200)},
      {"JPEG claiming 60000 x 60000", JpegClaiming(60000, 60000)},
      {"JPEG claiming 10001 x 10000", JpegClaiming(10001, 10000)},
      {"JPEG of size 0", JpegClaiming(0, 16)},
      {"JPEG of 568 scans", JpegOfManyScans()},
      {"PNG claiming 20000 x 20000", PngClaiming(20000, 20000)},
      {"PNG claiming 10000 x 10000 without the data", PngClaiming(10000, 10000)},
      {"interlaced PNG claiming 10000 x 10000", PngClaiming(10000, 10000, true)},
      {"PNG cut after its header", cut(png, 33)},
      {"PNG cut inside its data", cut(png, png.size() / 2)},
      {"PNG with a damaged chunk", flippedPng},
      {"TIFF cut short", cut(tiff, 40)},
      {"TIFF header only", cut(tiff, 8)},
      {"BMP cut short", cut(bmp, bmp.size() - 1)},
      {"BMP pixel offset past the end",
       patched(bmp, [](Bytes& b) { Put32Le(b, 10, 0xFFFFFFF0u); })},
      {"BMP pixel offset inside its header", patched(bmp, [](Bytes& b) { Put32Le(b, 10, 20); })},
      {"BMP header size past the end", patched(bmp, [](Bytes& b) { Put32Le(b, 14, 0x7FFFFFFFu); })},
      {"BMP claiming 2^31 rows", patched(bmp, [](Bytes& b) { Put32Le(b, 22, 0x80000000u); })},
      {"BMP claiming 50000 x 50000",
       patched(bmp, [](Bytes& b) { Put32Le(b, 18, 50000), Put32Le(b, 22, 50000); })},
      {"BMP claiming 3000 x 3000 on small data",
       patched(bmp, [](Bytes& b) { Put32Le(b, 18, 3000), Put32Le(b, 22, 3000); })},
      {"BMP with run-length data", patched(bmp, [](Bytes& b) { Put32Le(b, 30, 1); })},
      {"BMP with 7 bits a pixel", patched(bmp, [](Bytes& b) { b[28] = 7; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thumbnail and decoder are asked separately, because MakeThumbnail may take a different
    // decoding path from DecodeImage.
    EXPECT_FALSE(MakeThumbnail(c.data.data(), c.data.size()));
    EXPECT_FALSE(DecodeImage(c.data.data(), c.data.size()));
  }
  EXPECT_FALSE(MakeThumbnail(nullptr, 0));
}

TEST(MakeThumbnail, TruncatedImagesNeverBreakTheThumbnail) {
  // A JPEG cut anywhere either gives nothing or a thumbnail of the right size (libjpeg fills
  // what is missing); every other format cut inside its data gives nothing.
  const Bytes rgb = test::PhotoRgb(400, 600);
  // A progressive file sends the whole picture coarsely first, so a cut can leave a complete but
  // rough image.
  const Bytes jpeg = test::WriteJpeg(rgb, 400, 600, {.progressive = true});
  const Bytes png = test::WritePng(rgb, 400, 600);
  const Bytes tiff = test::WriteTiff(rgb, 400, 600, {.compression = COMPRESSION_LZW});
  // Eleven cuts, from 5 to 95 percent.
  for (int percent = 5; percent < 100; percent += 9) {
    SCOPED_TRACE(percent);
    // Passes a shorter length over the same buffer, so no copy is made. Multiplying before
    // dividing keeps the percentage from rounding down to 0.
    const std::optional<std::string> j = MakeThumbnail(jpeg.data(), jpeg.size() * percent / 100);
    if (j) {
      const JpegFacts f = Inspect(JpegOf(*j));
      EXPECT_EQ((ImageSize{f.width, f.height}), (ImageSize{120, 180}));
    }
    EXPECT_FALSE(MakeThumbnail(png.data(), png.size() * percent / 100));
    EXPECT_FALSE(MakeThumbnail(tiff.data(), tiff.size() * percent / 100));
  }
}

TEST(MakeThumbnail, DamagedImagesNeverCrash) {
  // Bytes flipped at random inside real files of every format and form: any outcome but a
  // crash, a hang or a thumbnail of the wrong size is fine.
  const Bytes rgb = test::PatternRgb(200, 190);
  const Bytes rgba = Rgba(rgb, 200, 190, AlphaAt);
  const Bytes originals[] = {
      test::WriteJpeg(rgb, 200, 190),
      test::WriteJpeg(rgb, 200, 190, {.progressive = true}),
      test::WritePng(rgba, 200, 190, {.channels = 4}),
      test::WritePng(rgb, 200, 190, {.interlaced = true}),
      test::WriteTiff(rgb, 200, 190, {.compression = COMPRESSION_LZW, .rowsPerStrip = 16}),
      test::WriteTiff(rgba, 200, 190, {.channels = 4, .tile = 64}),
      test::WriteBmp(rgb, 200, 190, {.bits = 8 * 3}),
      test::WriteBmp(rgba, 200, 190, {.bits = 32, .headerSize = 124, .bitfields = true}),
  };
  // The fixed start makes the whole run repeatable. Adding or reordering calls to next changes all
  // the damage that follows.
  std::uint32_t state = 99;
  // The low bits of such a generator repeat after short periods, so the lowest 8 are dropped. The
  // 24 bits left reach 16,777,215, enough to index files up to that size.
  auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (const Bytes& original : originals) {
    for (int round = 0; round < 60; ++round) {
      Bytes damaged = original;
      // Damage near the start (headers) as often as anywhere else.
      const std::size_t span =
          round % 2 ? damaged.size() : std::min<std::size_t>(damaged.size(), 200);
      // Changes 1 to 4 bytes a round. As round also picks the span, header rounds get 1 or 3
      // changes and whole-file rounds 2 or 4. A new value may happen to equal the old one.
      for (int k = 0; k < 1 + round % 4; ++k)
        damaged[next() % span] = static_cast<std::uint8_t>(next());
      const std::optional<std::string> thumb = MakeThumbnail(damaged);
      if (thumb) {
        const JpegFacts f = Inspect(JpegOf(*thumb));
        // Damage to the size fields can change the proportions, so just the upper limit of the box
        // is certain.
        EXPECT_LE(f.width, 180);
        EXPECT_LE(f.height, 180);
      }
    }
  }
}

// ---- resizing and encoding -----------------------------------------------------------------

TEST(ResizeImage, AveragesWhenShrinkingAndInterpolatesWhenEnlarging) {
  Image stripes{6, 1, {}, {}};
  // Adds three equal channel bytes for each pixel, giving black and white columns in turn.
  for (int x = 0; x < 6; ++x) stripes.rgb.insert(stripes.rgb.end(), 3, x % 2 ? 255 : 0);
  // Each result pixel spans three stripes, whose plain means are 85 and 170. The accepted range
  // below is 88 to 168, so the filter must also draw on stripes beyond its own three.
  const Image third = ResizeImage(stripes, 2, 1);
  ASSERT_EQ(third.rgb.size(), 6u);
  for (std::uint8_t v : third.rgb) EXPECT_NEAR(v, 128, 40);  // never just one of the stripes

  // One black and one lighter pixel, with alpha rising from 0 to 200 in the same way, so colour
  // and alpha are both followed through the enlargement.
  Image ramp{2, 1, {0, 0, 0, 200, 200, 200}, {0, 200}};
  const Image wide = ResizeImage(ramp, 6, 3);
  ASSERT_EQ(wide.width, 6);
  ASSERT_EQ(wide.alpha.size(), 18u);
  for (int y = 0; y < 3; ++y) {
    // Values may not fall from left to right, which rules out ripples from the filter.
    for (int x = 1; x < 6; ++x) {
      EXPECT_GE(wide.rgb[(y * 6 + x) * 3], wide.rgb[(y * 6 + x - 1) * 3]);
      EXPECT_GE(wide.alpha[y * 6 + x], wide.alpha[y * 6 + x - 1]);
    }
    // The outermost pixels must keep the source values exactly, so nothing may be blended in from
    // outside the picture or overshoot 0 and 200.
    EXPECT_EQ(wide.rgb[(y * 6) * 3], 0);
    EXPECT_EQ(wide.rgb[(y * 6 + 5) * 3], 200);
  }

  // One flat colour must survive enlarging, shrinking and an unchanged size exactly. Filter
  // weights that do not add up to 1 would shift 77, most likely at the edges.
  Image flat{60, 90, Bytes(60 * 90 * 3, 77), {}};
  for (ImageSize to : {ImageSize{120, 180}, ImageSize{7, 11}, ImageSize{60, 90}}) {
    const Image out = ResizeImage(flat, to.width, to.height);
    EXPECT_EQ(out.rgb, Bytes(static_cast<std::size_t>(to.width) * to.height * 3, 77));
  }
  EXPECT_TRUE(ResizeImage(flat, 0, 10).rgb.empty());
}

TEST(EncodeJpegBase64, EncodesAnyPositiveSize) {
  const Bytes rgb = test::PatternRgb(3, 2);
  // 3 x 2 is smaller than one 16 x 16 block of 4:2:0 data, so the encoder has to fill up the block
  // while the header still states the true size.
  const std::optional<std::string> text = EncodeJpegBase64(rgb.data(), 3, 2);
  ASSERT_TRUE(text);
  const JpegFacts f = Inspect(JpegOf(*text));
  EXPECT_EQ(f.sofMarker, 0xC0);
  EXPECT_EQ((ImageSize{f.width, f.height}), (ImageSize{3, 2}));
  // A zero side or a null pixel pointer must give no text.
  EXPECT_FALSE(EncodeJpegBase64(rgb.data(), 0, 2));
  EXPECT_FALSE(EncodeJpegBase64(nullptr, 3, 2));
}

// ---- Base64 --------------------------------------------------------------------------------

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The inputs of one to six letters go through every padding length. FB FF splits into the 6-bit
  // values 62, 63 and 60, which are +, / and 8, so both special characters appear. The zero bytes
  // need an explicit length because a plain literal would end at the first one.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(EncodeBase64(bytes), c.text);
    EXPECT_EQ(DecodeBase64(c.text), bytes) << c.text;
  }
  // 769 bytes hold each value at least three times, 256 places apart. As 256 leaves 1 when divided
  // by 3, each value meets all three positions of a group. The one byte left over also brings in
  // padding.
  Bytes all(256 * 3 + 1);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
  EXPECT_EQ(DecodeBase64("Zm8"), (Bytes{'f', 'o'}));  // padding left out
}

TEST(Base64, RejectsWhatNoEncoderWrites) {
  // Covers line breaks and spaces, padding in the middle, too much or nothing but padding, a
  // character outside the alphabet and the URL-safe variant. A single leftover character is
  // refused too: it carries 6 bits, too few for a byte.
  for (const char* bad :
       {"Zm9v\n", "Zm 9v", "Zm=v", "Z", "Zm9vY", "Zm9v*A==", "-_8=", "Zg===", "===="}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillery
