// SPDX-License-Identifier: GPL-3.0-or-later
// MakeThumbnail of a large photo-like JPEG cover (1600 x 2400, about 400 KB): decode at a
// reduced DCT scale, smooth to 120 x 180, encode at quality 80, Base64.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <png.h>

#include "imaging/image_codec.h"
#include "imaging/thumbnails.h"

namespace {

// Smooth gradients with fine noise: compresses like a scanned or photographed cover.
std::vector<std::uint8_t> PhotoLikeRgb(int width, int height) {
  // The cast comes first so that the whole product is computed in size_t. 1600 x 2400 needs
  // 11,520,000 bytes.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Positions are fractions of the picture, so the gradients keep their shape at any size.
      const double u = double(x) / width, v = double(y) / height;
      const double base[3] = {150 + 80 * std::sin(u * 5.0 + v * 2.0),
                              120 + 90 * std::cos(v * 4.0 - u * 1.5),
                              100 + 70 * std::sin((u + v) * 7.0)};
      for (int c = 0; c < 3; ++c) {
        // The fixed seed and the unsigned wrap-around make the noise repeat exactly, so every run
        // measures the same picture.
        state = state * 1664525u + 1013904223u;
        // The top byte, 0 to 255, becomes noise between -11 and +11. With these amplitudes the sum
        // stays within about 19 to 241; the clamp below matters if they are raised, because
        // converting an out-of-range double to a byte is undefined.
        const double value = base[c] + (double(state >> 24) / 255.0 - 0.5) * 22.0;
        rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(value < 0     ? 0
                                      : value > 255 ? 255
                                                    : value);
      }
    }
  }
  return rgb;
}

std::vector<std::uint8_t> PhotoLikeJpeg(int width, int height) {
  const std::vector<std::uint8_t> rgb = PhotoLikeRgb(width, height);
  // A failed encode turns into an empty vector, which the benchmarks then pass on as their input.
  return quillery::EncodeJpeg(rgb.data(), width, height).value_or(std::vector<std::uint8_t>{});
}

void BM_MakeThumbnail_Jpeg1600x2400(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the JPEG is made once, outside the timed loop.
  static const std::vector<std::uint8_t> jpeg = PhotoLikeJpeg(1600, 2400);
  std::size_t out = 0;
  for (auto _ : state) {
    auto text = quillery::MakeThumbnail(jpeg);
    if (!text) state.SkipWithError("no thumbnail");
    out = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["input_KB"] = double(jpeg.size()) / 1024.0;
  state.counters["output_chars"] = double(out);
}
BENCHMARK(BM_MakeThumbnail_Jpeg1600x2400)->Unit(benchmark::kMillisecond);

// The same thumbnail without the reduced DCT scale: full decode, resize, encode. Shows what the
// scaled decode saves.
void BM_FullDecodeResizeEncode_Jpeg1600x2400(benchmark::State& state) {
  // The noise is seeded alike on every call, so this is the same picture as in
  // BM_MakeThumbnail_Jpeg1600x2400 and the two times can be compared.
  static const std::vector<std::uint8_t> jpeg = PhotoLikeJpeg(1600, 2400);
  for (auto _ : state) {
    auto image = quillery::DecodeImage(jpeg);
    if (!image) {
      state.SkipWithError("no image");
      // Leaves the loop because the code below dereferences the image.
      break;
    }
    // 120 x 180 keeps the 2:3 shape of the source: 1600 * 180 / 2400 = 120.
    const quillery::Image small = quillery::ResizeImage(*image, 120, 180);
    auto text = quillery::EncodeJpegBase64(small.rgb.data(), small.width, small.height);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FullDecodeResizeEncode_Jpeg1600x2400)->Unit(benchmark::kMillisecond);

// Makes libpng write its output at the end of `out`.
void WriteInto(png_structp png, std::vector<std::uint8_t>* out) {
  // libpng keeps only the pointer, so the vector must outlive all writing. The callback is a plain
  // function pointer and cannot capture; it gets the vector back through png_get_io_ptr.
  png_set_write_fn(
      png, out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
}

// The same picture as a PNG (every pixel decoded, no DCT shortcut), and a drawn cover of flat
// colour bands and lettering-like stripes, which compresses as covers made on a computer do.
std::vector<std::uint8_t> Png(const std::vector<std::uint8_t>& rgb, int width, int height,
                              bool interlaced = false) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, from any later call up to the destroy. Both
  // structs are freed and the caller gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  WriteInto(png, &out);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 takes seven passes. Every pass is given all the full rows and libpng picks the pixels it
  // needs, so 2400 rows mean 16,800 calls of png_write_row.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      png_write_row(png,
                    const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3));
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> DrawnRgb(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Seven bands, 0 to 6. At height 2400 row 342 is still band 0 (2394 / 2400) and row 343
      // starts band 1 (2401 / 2400). Band 6 gives 220, 180 and 88, so the colours below fit a
      // byte.
      const int band = y * 7 / height;
      // Rows 40 to 79 of every 120 carry blocks 24 pixels wide with equal gaps, inside the middle
      // three quarters: x from 201 to 1399 at width 1600.
      const bool letter =
          (y / 40) % 3 == 1 && (x / 24) % 2 == 0 && x > width / 8 && x < width * 7 / 8;
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = letter ? 250 : static_cast<std::uint8_t>(40 + band * 30);
      p[1] = letter ? 250 : static_cast<std::uint8_t>(90 + band * 15);
      p[2] = letter ? 240 : static_cast<std::uint8_t>(160 - band * 12);
    }
  }
  return rgb;
}

// Timed loop shared by the PNG benchmarks that follow. Callers pass bytes held in a static, so
// neither drawing nor encoding is timed.
void RunThumbnail(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto text = quillery::MakeThumbnail(bytes);
    if (!text) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(text);
  }
  state.counters["input_KB"] = double(bytes.size()) / 1024.0;
}

void BM_MakeThumbnail_PngPhoto1600x2400(benchmark::State& state) {
  // The same pixels as the JPEG benchmarks start from, so the container format is what differs.
  static const std::vector<std::uint8_t> png = Png(PhotoLikeRgb(1600, 2400), 1600, 2400);
  RunThumbnail(state, png);
}
BENCHMARK(BM_MakeThumbnail_PngPhoto1600x2400)->Unit(benchmark::kMillisecond);

void BM_MakeThumbnail_PngDrawn1600x2400(benchmark::State& state) {
  static const std::vector<std::uint8_t> png = Png(DrawnRgb(1600, 2400), 1600, 2400);
  RunThumbnail(state, png);
}
BENCHMARK(BM_MakeThumbnail_PngDrawn1600x2400)->Unit(benchmark::kMillisecond);

void BM_MakeThumbnail_PngDrawnInterlaced1600x2400(benchmark::State& state) {
  // Only the interlace flag differs from BM_MakeThumbnail_PngDrawn1600x2400, so the gap between
  // the two times is the cost of interlacing.
  static const std::vector<std::uint8_t> png = Png(DrawnRgb(1600, 2400), 1600, 2400, true);
  RunThumbnail(state, png);
}
BENCHMARK(BM_MakeThumbnail_PngDrawnInterlaced1600x2400)->Unit(benchmark::kMillisecond);

// Peak memory of a 10,000 x 10,000 interlaced PNG (the largest cover accepted): its rows are
// only complete after the last pass, so part of the image must be held. Run it alone
// (--benchmark_filter=Interlaced10000) for the peak to be its own. The file is written row by
// row, so making it holds no image either.
double PeakMiB() {
  // VmHWM is the highest resident size of the whole process so far, in kB. atof skips the blanks
  // after the label and stops at the unit. If the file cannot be read the result is 0.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  double kb = 0;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
  }
  if (f) std::fclose(f);
  return kb / 1024.0;
}

void BM_MakeThumbnail_PngInterlaced10000x10000(benchmark::State& state) {
  constexpr int side = 10000;
  std::vector<std::uint8_t> png;
  {
    // The scope releases the row buffer before the first memory reading; the finished PNG stays
    // and counts in both readings.
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    WriteInto(p, &png);
    png_set_IHDR(p, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(p, 1);
    png_write_info(p, info);
    const int passes = png_set_interlace_handling(p);
    // One row of 40,000 bytes is reused throughout; the whole picture would take 400 MB and set
    // the peak by itself.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(side) * 4);
    for (int pass = 0; pass < passes; ++pass) {
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          // The divisors keep the values within a byte: 9999 / 40 and 19998 / 80 both give 249.
          row[4 * x] = static_cast<std::uint8_t>(x / 40);
          row[4 * x + 1] = static_cast<std::uint8_t>(y / 40);
          row[4 * x + 2] = static_cast<std::uint8_t>((x + y) / 80);
          row[4 * x + 3] = 255;
        }
        png_write_row(p, row.data());
      }
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
  }
  // The high-water mark does not fall, so the thumbnail's share shows only as growth beyond this
  // value. If something earlier peaked higher, both counters read the same.
  const double before = PeakMiB();
  for (auto _ : state) {
    auto text = quillery::MakeThumbnail(png);
    if (!text) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(text);
  }
  state.counters["input_MiB"] = double(png.size()) / 1048576.0;
  state.counters["peak_MiB_before"] = before;
  state.counters["peak_MiB"] = PeakMiB();
}
// The fixed count also spares the library's trial calls, each of which would write the large PNG
// again, since it is not static here.
BENCHMARK(BM_MakeThumbnail_PngInterlaced10000x10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
