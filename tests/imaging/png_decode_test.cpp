// SPDX-License-Identifier: GPL-3.0-or-later
// The whole-buffer PNG path against libspng alone: for every PNG form, filter and odd size the
// rows must be the same bytes, and for damaged streams the outcome must be the same.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imaging/pixel_sink.h"
#include "imaging/png_decode.h"

namespace quillery::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records what a decoder delivers so that two runs can be compared. Frame has to come before the
// first Row, because it sets the number of bytes Row copies from the bare pointer it is given.
class CollectingSink : public PixelSink {
 public:
  bool Frame(int width, int height, bool alpha) noexcept override {
    frame = std::to_string(width) + "x" + std::to_string(height) + (alpha ? " RGBA" : " RGB");
    rowBytes = static_cast<std::size_t>(width) * (alpha ? 4 : 3);
    return true;
  }
  bool Row(const std::uint8_t* pixels) noexcept override {
    // The refused row is stored and counted before the answer is given, so stopAfter = 3 ends with
    // rows == 3 and three rows of pixels.
    if (keep) pixels_.insert(pixels_.end(), pixels, pixels + rowBytes);
    ++rows;
    return stopAfter < 0 || rows < stopAfter;
  }
  std::string frame;
  std::size_t rowBytes = 0;
  int rows = 0;
  int stopAfter = -1;  // the sink refuses this row (1-based), if set
  bool keep = true;    // false: count the rows only
  Bytes pixels_;

 protected:
  std::optional<ImageSize> OnStart(int width, int height) noexcept override {
    // Returns the source size unchanged, so the rows are compared at full size.
    return ImageSize{width, height};
  }
};

// What one decode produced. ExpectSameAsLibspng compares the fields between the routes except
// wholeBuffer, which tells which path decided the result.
struct Outcome {
  bool ok = false;
  std::string frame;
  int rows = 0;
  Bytes pixels;
  bool wholeBuffer = false;
};

Outcome Decode(const Bytes& png, PngRoute route, int stopAfter = -1) {
  CollectingSink sink;
  sink.stopAfter = stopAfter;
  Outcome o;
  // The sink is filled during this call, so its fields are read only afterwards, also when
  // decoding fails: rows delivered before an error are part of the outcome.
  o.ok = DecodePngRouted(png.data(), png.size(), sink, route, &o.wholeBuffer);
  o.frame = sink.frame;
  o.rows = sink.rows;
  o.pixels = std::move(sink.pixels_);
  return o;
}

// Decodes both ways and requires the same outcome; returns whether the whole-buffer path
// decided it.
bool ExpectSameAsLibspng(const Bytes& png, const std::string& what, int stopAfter = -1) {
  const Outcome best = Decode(png, PngRoute::kBest, stopAfter);
  const Outcome spng = Decode(png, PngRoute::kLibspngOnly, stopAfter);
  // Guards the reference run: if this route could use the whole-buffer path, the comparison would
  // set that path against itself.
  EXPECT_FALSE(spng.wholeBuffer);
  EXPECT_EQ(best.ok, spng.ok) << what;
  EXPECT_EQ(best.frame, spng.frame) << what;
  EXPECT_EQ(best.rows, spng.rows) << what;
  // Compared inside EXPECT_TRUE, so a mismatch does not print both pixel buffers.
  EXPECT_TRUE(best.pixels == spng.pixels) << what;
  return best.wholeBuffer;
}

// ---- PNG forms -------------------------------------------------------------------------------

struct Form {
  int colorType;  // PNG_COLOR_TYPE_*
  int depth;
  bool trns;
};

// Samples per pixel as stored in the file. Gray and palette fall to the default: a palette pixel
// is one index, not three colours.
int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

std::size_t RowBytes(const Form& f, int width) {
  // Rounds up to whole bytes: 33 pixels of 1-bit gray need (33 + 7) / 8 = 5 bytes, the last
  // holding a single pixel.
  return (static_cast<std::size_t>(width) * Channels(f.colorType) * f.depth + 7) / 8;
}

// Fewer entries than 2^depth for 4 and 8 bits, so that an index can point past the end.
int PaletteSize(int depth) { return std::min(11, 1 << depth); }

// Raw rows as PNG stores them (packed, 16 bits big-endian), with the first pixel repeated along
// the diagonal so that a tRNS colour taken from it matches more than once. Palette indices stay
// below `indexLimit`.
Bytes RawRows(const Form& f, int width, int height, unsigned seed, int indexLimit) {
  std::mt19937 random(seed);
  const std::size_t rowBytes = RowBytes(f, width);
  const int samples = width * Channels(f.colorType);
  // Zero-filled, which the low-depth branch relies on because it ORs samples into place.
  Bytes raw(rowBytes * height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = raw.data() + y * rowBytes;
    if (f.depth >= 8) {
      for (std::size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(random());
      // Palette images go no deeper than 8 bits, so in this branch one byte is one index. The
      // modulo needs a nonzero indexLimit; for other colour types the limit is not used, and
      // callers pass 0.
      if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (std::size_t i = 0; i < rowBytes; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] % indexLimit);
      }
    } else {
      const unsigned mask = (1u << f.depth) - 1;
      // With 4 bits and a limit of 11, indices run from 0 to 10; with a limit of 256 they run to
      // 15, past the end of the 11-entry palette.
      const unsigned limit = f.colorType == PNG_COLOR_TYPE_PALETTE
                                 ? std::min<unsigned>(mask + 1, indexLimit)
                                 : mask + 1;
      for (int s = 0; s < samples; ++s) {
        const unsigned v = random() % limit;
        const int bit = s * f.depth;
        // The leftmost pixel goes into the high bits. For 2-bit samples, s = 1 gives bit 2 and a
        // shift of 8 - 2 - 2 = 4, so it lands in bits 5 and 4.
        row[bit / 8] |= static_cast<std::uint8_t>((v & mask) << (8 - f.depth - bit % 8));
      }
    }
  }
  // The diagonal repeats pixel (0, 0) (whole bytes only: low depths match often anyway).
  const std::size_t pixelBytes = static_cast<std::size_t>(Channels(f.colorType)) * f.depth / 8;
  // The division gives 0 for depths below 8, which skips the copy; 8-bit RGB gives 3 and 16-bit
  // RGB 6.
  if (pixelBytes > 0) {
    // Also bounded by the width, since pixel y of row y must exist: a 3 x 1 or 1 x 4 image gets no
    // copies.
    for (int y = 1; y < height && y < width; ++y) {
      std::memcpy(raw.data() + y * rowBytes + y * pixelBytes, raw.data(), pixelBytes);
    }
  }
  return raw;
}

// The tRNS chunk's data for the form: the first pixel's value (gray, RGB), or alphas for all but
// the last palette entry.
Bytes TrnsData(const Form& f, const Bytes& raw) {
  Bytes t;
  if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
    // For an 11-entry palette this gives ten alphas, 0 to 207. PNG treats entries beyond the tRNS
    // data as opaque, so leaving out the last entry tests that rule too.
    for (int i = 0; i + 1 < PaletteSize(f.depth); ++i)
      t.push_back(static_cast<std::uint8_t>(i * 23));
  } else if (f.colorType == PNG_COLOR_TYPE_GRAY) {
    // Below 8 bits the first sample sits in the top bits of the byte and is shifted down: with 2
    // bits, 0xC0 gives 3. At 8 bits the shift is 0.
    unsigned v = f.depth == 16 ? (raw[0] << 8 | raw[1]) : raw[0] >> (8 - f.depth);
    t = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  } else {  // RGB
    for (int c = 0; c < 3; ++c) {
      // tRNS stores two bytes per channel at either depth, so an 8-bit sample gets a zero high
      // byte.
      unsigned v = f.depth == 16 ? (raw[2 * c] << 8 | raw[2 * c + 1]) : raw[c];
      t.push_back(static_cast<std::uint8_t>(v >> 8));
      t.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return t;
}

// Entries differ in all three channels, and none overflows a byte (the last of 11 is 205, 120,
// 70), so a wrong index shows up as a wrong colour.
std::vector<png_color> Palette(int depth) {
  std::vector<png_color> p;
  for (int i = 0; i < PaletteSize(depth); ++i) {
    p.push_back({static_cast<png_byte>(i * 20 + 5), static_cast<png_byte>(250 - i * 13),
                 static_cast<png_byte>(i * 7)});
  }
  return p;
}

// ---- writing with libpng ---------------------------------------------------------------------

void AppendToBytes(png_structp png, png_bytep data, size_t size) {
  // The pointer is the Bytes object given to png_set_write_fn, which must outlive the writing.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}
void NoFlush(png_structp) {}

Bytes WriteWithLibpng(const Form& f, int width, int height, const Bytes& raw, int filters) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. A failure to write the test's own input aborts the
  // whole run instead of counting as a decoding result.
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, AppendToBytes, NoFlush);
  png_set_IHDR(png, info, width, height, f.depth, f.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The filters are a bit mask. With more than one bit set, libpng chooses among them row by row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  std::vector<png_color> palette = Palette(f.depth);
  if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (f.trns) {
    const Bytes t = TrnsData(f, raw);
    // Palette transparency is a list of alphas, one per entry; gray and RGB instead name one
    // colour that becomes transparent. libpng takes the two through different arguments.
    if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, t.data(), static_cast<int>(t.size()), nullptr);
    } else {
      png_color_16 colour{};
      colour.gray = static_cast<png_uint_16>(t[0] << 8 | t[1]);
      if (f.colorType == PNG_COLOR_TYPE_RGB) {
        colour.red = static_cast<png_uint_16>(t[0] << 8 | t[1]);
        colour.green = static_cast<png_uint_16>(t[2] << 8 | t[3]);
        colour.blue = static_cast<png_uint_16>(t[4] << 8 | t[5]);
      }
      png_set_tRNS(png, info, nullptr, 0, &colour);
    }
  }
  // Writes the header chunks, PLTE and tRNS included, so they must be set before this call and
  // rows may follow only after it.
  png_write_info(png, info);
  const std::size_t rowBytes = RowBytes(f, width);
  for (int y = 0; y < height; ++y) {
    // No transformations are set, so libpng takes the row just as RawRows packed it.
    png_write_row(png, const_cast<png_bytep>(raw.data() + y * rowBytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The 26 forms used here: gray at five depths and palette at four, each with and without tRNS; RGB
// at two depths, likewise; and the two alpha types without tRNS, which PNG forbids for them. Built
// once, on first use.
const std::vector<Form>& AllForms() {
  static const std::vector<Form> forms = [] {
    std::vector<Form> v;
    for (int d : {1, 2, 4, 8, 16}) {
      v.push_back({PNG_COLOR_TYPE_GRAY, d, false});
      v.push_back({PNG_COLOR_TYPE_GRAY, d, true});
    }
    for (int d : {1, 2, 4, 8}) {
      v.push_back({PNG_COLOR_TYPE_PALETTE, d, false});
      v.push_back({PNG_COLOR_TYPE_PALETTE, d, true});
    }
    for (int d : {8, 16}) {
      v.push_back({PNG_COLOR_TYPE_RGB, d, false});
      v.push_back({PNG_COLOR_TYPE_RGB, d, true});
      v.push_back({PNG_COLOR_TYPE_GRAY_ALPHA, d, false});
      v.push_back({PNG_COLOR_TYPE_RGB_ALPHA, d, false});
    }
    return v;
  }();
  return forms;
}

std::string Describe(const Form& f, int width, int height) {
  return "color type " + std::to_string(f.colorType) + ", " + std::to_string(f.depth) + " bits" +
         (f.trns ? ", tRNS" : "") + ", " + std::to_string(width) + "x" + std::to_string(height);
}

TEST(PngWholeBuffer, EveryFormFilterAndOddSizeGivesLibspngsRows) {
  const struct {
    int filters;
    const char* name;
  } filterSets[] = {{PNG_FILTER_NONE, "none"},   {PNG_FILTER_SUB, "sub"},
                    {PNG_FILTER_UP, "up"},       {PNG_FILTER_AVG, "average"},
                    {PNG_FILTER_PAETH, "paeth"}, {PNG_ALL_FILTERS, "all"}};
  // Widths such as 7 and 33 leave unused bits in the last byte at low depths, and single-pixel
  // widths and single rows have no left or upper neighbour for the filters.
  const int sizes[][2] = {{1, 1}, {3, 1}, {1, 4}, {7, 5}, {33, 9}, {64, 3}};
  unsigned seed = 1;
  for (const Form& f : AllForms()) {
    for (const auto& size : sizes) {
      // Indices stay inside the palette here; those past its end have their own test below. The
      // seed advances so that each form and size gets other data.
      const Bytes raw = RawRows(f, size[0], size[1], seed++, PaletteSize(f.depth));
      for (const auto& filter : filterSets) {
        const std::string what = Describe(f, size[0], size[1]) + ", filter " + filter.name;
        const Bytes png = WriteWithLibpng(f, size[0], size[1], raw, filter.filters);
        EXPECT_TRUE(ExpectSameAsLibspng(png, what)) << what << ": not decoded whole";
        // Needed besides the comparison, which would also hold if both routes refused the file.
        EXPECT_TRUE(Decode(png, PngRoute::kBest).ok) << what;
      }
    }
  }
}

TEST(PngWholeBuffer, SinkThatStopsStopsBothPathsAtTheSameRow) {
  const Form f{PNG_COLOR_TYPE_RGB, 8, false};
  // An index limit of 0 is fine here because RGB data never reaches the modulo.
  const Bytes png = WriteWithLibpng(f, 9, 6, RawRows(f, 9, 6, 7, 0), PNG_ALL_FILTERS);
  EXPECT_TRUE(ExpectSameAsLibspng(png, "stop at row 3", 3));
  EXPECT_EQ(Decode(png, PngRoute::kBest, 3).rows, 3);
  // A sink that refuses a row makes the decode report failure, although the file itself is intact.
  EXPECT_FALSE(Decode(png, PngRoute::kBest, 3).ok);
}

// ---- PNGs built byte by byte, to damage them -------------------------------------------------

void AppendBigEndian32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the data only, while the CRC covers type and data, so `start` is taken after
// the length is written. An empty IEND comes to 12 bytes: length, type and CRC.
void AppendChunk(Bytes& out, const char* type, const Bytes& data) {
  AppendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  AppendBigEndian32(out, static_cast<std::uint32_t>(
                             crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Picks the neighbour closest to a + b - c: for a = 10, b = 20, c = 15 the estimate is 15, so c
// wins. Ties go to a, then b, in that order; any other order would encode rows that decoders
// reconstruct differently.
std::uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Filters the raw rows, row y with filter `filterOf(y)`, each row led by its filter byte.
Bytes FilterRows(const Form& f, int width, const Bytes& raw,
                 const std::function<int(int)>& filterOf) {
  const std::size_t rowBytes = RowBytes(f, width);
  // The distance to the byte on the left, in whole pixels: 6 for 16-bit RGB, and at least 1 when
  // several pixels share a byte.
  const std::size_t bpp = std::max(1, Channels(f.colorType) * f.depth / 8);
  const std::size_t height = raw.size() / rowBytes;
  Bytes out;
  // The row above the first one counts as zeros, as PNG defines it.
  const Bytes zeros(rowBytes, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = raw.data() + y * rowBytes;
    const std::uint8_t* up = y == 0 ? zeros.data() : row - rowBytes;
    const int filter = filterOf(static_cast<int>(y));
    // Written unreduced, so an invalid value such as 9 reaches the decoder even though the row is
    // filtered as 9 % 5 = 4.
    out.push_back(static_cast<std::uint8_t>(filter));
    for (std::size_t i = 0; i < rowBytes; ++i) {
      // Neighbours come from the raw rows, not the filtered output, because a decoder predicts
      // from bytes it has already restored.
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = up[i];
      const int c = i >= bpp ? up[i - bpp] : 0;
      int predicted = 0;
      switch (filter % 5) {  // a damaged filter byte still carries some filtering
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = PaethPredictor(a, b, c);
          break;
        default:
          break;
      }
      // Wraps modulo 256: 5 with a prediction of 10 is stored as 251, and the decoder's addition
      // wraps back to 5.
      out.push_back(static_cast<std::uint8_t>(row[i] - predicted));
    }
  }
  return out;
}

Bytes Compress(const Bytes& data) {
  // The worst-case size first; compress2 then replaces it with the real size, to which the buffer
  // is cut.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

// The parts of a PNG for Assemble to put together. Nothing checks that they fit one another, which
// is what lets a test describe a damaged file.
struct Build {
  Form form{PNG_COLOR_TYPE_RGB, 8, false};
  int width = 13;
  int height = 7;
  Bytes trns;                                              // the tRNS chunk's data, if any
  std::vector<Bytes> idats;                                // the zlib stream, already split
  std::vector<std::pair<std::size_t, Bytes>> extraChunks;  // (after IDAT number, chunk bytes)
};

Bytes Assemble(const Build& b) {
  // The fixed eight-byte PNG signature.
  Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
  Bytes ihdr;
  AppendBigEndian32(ihdr, static_cast<std::uint32_t>(b.width));
  AppendBigEndian32(ihdr, static_cast<std::uint32_t>(b.height));
  // Depth and colour type, then zeros for compression method, filter method and no interlacing.
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(b.form.depth),
                           static_cast<std::uint8_t>(b.form.colorType), 0, 0, 0});
  AppendChunk(out, "IHDR", ihdr);
  // The palette must precede both tRNS and the image data.
  if (b.form.colorType == PNG_COLOR_TYPE_PALETTE) {
    Bytes plte;
    for (const png_color& c : Palette(b.form.depth))
      plte.insert(plte.end(), {c.red, c.green, c.blue});
    AppendChunk(out, "PLTE", plte);
  }
  if (!b.trns.empty()) AppendChunk(out, "tRNS", b.trns);
  for (std::size_t i = 0; i < b.idats.size(); ++i) {
    AppendChunk(out, "IDAT", b.idats[i]);
    // IDAT numbers count from 0, and an entry numbered past the last IDAT is never written.
    for (const auto& [after, chunk] : b.extraChunks) {
      if (after == i) out.insert(out.end(), chunk.begin(), chunk.end());
    }
  }
  AppendChunk(out, "IEND", {});
  return out;
}

std::vector<Bytes> Split(const Bytes& stream, std::size_t pieceSize) {
  std::vector<Bytes> pieces;
  // The last piece may be shorter: 100 bytes in pieces of 40 give 40, 40 and 20. An empty stream
  // gives no pieces at all.
  for (std::size_t i = 0; i < stream.size(); i += pieceSize) {
    pieces.emplace_back(stream.begin() + i,
                        stream.begin() + std::min(stream.size(), i + pieceSize));
  }
  return pieces;
}

TEST(PngWholeBuffer, MixedFiltersSplitStreamsAndIndicesPastThePalette) {
  // Each row its own filter, Paeth included, with streams split into many chunks (empty ones
  // too) and palette indices beyond the palette's end.
  for (const Form& f : AllForms()) {
    Build b;
    b.form = f;
    b.width = 21;
    b.height = 10;
    const Bytes raw = RawRows(f, b.width, b.height, 99, 256);
    // The filters cycle through 0, 3, 1, 4, 2, so ten rows use each of the five twice and each
    // follows a different one.
    const Bytes stream = Compress(FilterRows(f, b.width, raw, [](int y) { return (y * 3) % 5; }));
    b.idats = Split(stream, 7);
    // An empty IDAT directly after the first one; the decoder has to carry on with the next chunk
    // and not take it for the end.
    b.idats.insert(b.idats.begin() + 1, Bytes{});
    if (f.trns) b.trns = TrnsData(f, raw);
    const std::string what = Describe(f, b.width, b.height) + ", built";
    EXPECT_TRUE(ExpectSameAsLibspng(Assemble(b), what)) << what;
  }
}

TEST(PngWholeBuffer, DamagedStreamsEndAsWithLibspngAlone) {
  const Form f{PNG_COLOR_TYPE_RGB, 8, false};
  const int width = 13, height = 7;
  const Bytes raw = RawRows(f, width, height, 5, 0);
  const auto allFilters = [](int y) { return y % 5; };
  const Bytes stream = Compress(FilterRows(f, width, raw, allFilters));

  struct Case {
    const char* name;
    std::function<Build()> make;
    std::optional<bool> wholeBuffer;  // whether the whole-buffer path decides it (if it matters)
  };
  // Pieces of 40 bytes give several IDAT chunks, which the cases that place another chunk between
  // or after them depend on.
  const auto withStream = [&](Bytes s) {
    Build b;
    b.form = f;
    b.width = width;
    b.height = height;
    b.idats = Split(s, 40);
    return b;
  };
  const Case cases[] = {
      {"intact", [&] { return withStream(stream); }, true},
      {"truncated stream", [&] { return withStream(Bytes(stream.begin(), stream.end() - 30)); },
       false},
      {"stream cut to its header",
       [&] { return withStream(Bytes(stream.begin(), stream.begin() + 2)); }, false},
      {"trailing bytes after the stream",
       [&] {
         Bytes s = stream;
         // Added after the checksum, so the zlib stream itself is complete and the extra bytes
         // change no pixel.
         s.insert(s.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
         return withStream(s);
       },
       true},
      {"wrong Adler-32",
       [&] {
         Bytes s = stream;
         // Both changed bytes lie in the four-byte checksum at the end. The compressed rows are
         // untouched, and the whole-buffer path is still expected to decide.
         s[s.size() - 1] ^= 0x5a;
         s[s.size() - 3] ^= 0x11;
         return withStream(s);
       },
       true},
      {"no Adler-32", [&] { return withStream(Bytes(stream.begin(), stream.end() - 4)); }, true},
      {"extra inflated bytes",
       [&] {
         Bytes filtered = FilterRows(f, width, raw, allFilters);
         // The rows need 7 * (1 + 39) = 280 bytes; this stream inflates to 330.
         filtered.insert(filtered.end(), 50, 0);
         return withStream(Compress(filtered));
       },
       false},
      {"one row short",
       [&] {
         Bytes filtered = FilterRows(f, width, raw, allFilters);
         // Drops the 39 pixel bytes and the filter byte of the last row, leaving 240 bytes: six
         // full rows in a valid stream.
         filtered.resize(filtered.size() - RowBytes(f, width) - 1);
         return withStream(Compress(filtered));
       },
       false},
      {"bad filter byte in a middle row",
       [&] {
         return withStream(
             Compress(FilterRows(f, width, raw, [](int y) { return y == 3 ? 5 : 1; })));
       },
       false},
      {"bad filter byte in the last row",
       [&] {
         return withStream(
             Compress(FilterRows(f, width, raw, [&](int y) { return y == height - 1 ? 9 : 2; })));
       },
       false},
      {"bad zlib header check bits",
       [&] {
         Bytes s = stream;
         // The two header bytes, read as one big-endian number, must be a multiple of 31; changing
         // the lowest bit moves it by one and breaks that.
         s[1] ^= 1;
         return withStream(s);
       },
       false},
      {"zlib preset dictionary flag",
       [&] {
         Bytes s = stream;
         // Sets the dictionary flag and clears the five check bits, which the next line computes
         // again so that only the flag is wrong. A header of 0x78 0x9C becomes 0x78 0xA0; the
         // remainder is 4, so 27 is added, giving 0xBB.
         s[1] = static_cast<std::uint8_t>((s[1] | 0x20) & 0xe0);
         s[1] = static_cast<std::uint8_t>(s[1] + (31 - (s[0] * 256 + s[1]) % 31) % 31);
         return withStream(s);
       },
       false},
      {"corrupt DEFLATE data",
       [&] {
         Bytes s = stream;
         // Leaves the header and the checksum alone and inverts every seventh byte between them.
         // Where inflating breaks down depends on the data, so only agreement is required.
         for (std::size_t i = 10; i < s.size() - 10; i += 7) s[i] ^= 0xff;
         return withStream(s);
       },
       std::nullopt},
      {"another chunk between the IDAT chunks",
       [&] {
         Build b = withStream(stream);
         Bytes text;
         AppendChunk(text, "tEXt", {'a', 0, 'b'});
         // Placed after IDAT 0 with more to follow, although PNG requires the IDAT chunks to be
         // consecutive.
         b.extraChunks.emplace_back(0, text);
         return b;
       },
       false},
      {"IDAT chunks after a chunk that ends the image data",
       [&] {
         Build b = withStream(stream);
         Bytes text;
         AppendChunk(text, "tEXt", {'a', 0, 'b'});
         // The position is taken before the extra IDAT is added, so the text chunk stands between
         // the real image data and the three stray bytes.
         b.extraChunks.emplace_back(b.idats.size() - 1, text);
         b.idats.push_back({1, 2, 3});
         return b;
       },
       true},
  };
  for (const Case& c : cases) {
    const Bytes png = Assemble(c.make());
    const bool whole = ExpectSameAsLibspng(png, c.name);
    // Cases without a value require only that both routes agree.
    if (c.wholeBuffer) {
      EXPECT_EQ(whole, *c.wholeBuffer) << c.name;
    }
  }
  // The file cut at every length: wherever it ends, both paths agree.
  const Bytes intact = Assemble(withStream(stream));
  // Starts with the bare signature and stops one byte short of the complete file, so cuts fall
  // inside lengths, types, data and CRCs alike. Which path decides is left open.
  for (std::size_t cut = 8; cut < intact.size(); ++cut) {
    ExpectSameAsLibspng(Bytes(intact.begin(), intact.begin() + cut),
                        "cut at " + std::to_string(cut));
  }
}

TEST(PngWholeBuffer, ImageDataOverTheBoundStaysOnLibspng) {
  // 8-bit gray 8,200 x 8,200: 67.3 MB inflated, just over the bound; it compresses to little.
  const Form f{PNG_COLOR_TYPE_GRAY, 8, false};
  Build b;
  b.form = f;
  b.width = 8200;
  b.height = 8200;
  // Each row has one filter byte, so the size is 8200 * 8201 = 67,248,200. If the bound were
  // raised past that, the test would stop here instead of checking the wrong path.
  ASSERT_GT(static_cast<std::size_t>(b.height) * (1 + b.width), kMaxWholePngInflated);
  // All zeros means filter 0 and black pixels in each row.
  b.idats = Split(Compress(Bytes(static_cast<std::size_t>(b.height) * (1 + b.width), 0)), 1 << 20);
  CollectingSink sink;
  // Keeping the pixels would take over 200 MB, at three bytes or more per pixel.
  sink.keep = false;
  // Starts as true, so the check below passes only if the decoder sets it to false.
  bool whole = true;
  const Bytes png = Assemble(b);
  EXPECT_TRUE(DecodePngRouted(png.data(), png.size(), sink, PngRoute::kBest, &whole));
  EXPECT_FALSE(whole);
  EXPECT_EQ(sink.rows, b.height);
}

}  // namespace
}  // namespace quillery::detail
