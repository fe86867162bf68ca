// MakeThumbnail of a large photo-like JPEG cover (1600 x 2400, about 400 KB): decode at a
// reduced DCT scale, smooth to 120 x 180, encode at quality 80, Base64.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "import/image_codec.h"
#include "import/thumbnails.h"

namespace {

// Smooth gradients with fine noise: compresses like a scanned or photographed cover.
std::vector<std::uint8_t> PhotoLikeJpeg(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      const double base[3] = {150 + 80 * std::sin(u * 5.0 + v * 2.0), 120 + 90 * std::cos(v * 4.0 - u * 1.5),
                              100 + 70 * std::sin((u + v) * 7.0)};
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        const double value = base[c] + (double(state >> 24) / 255.0 - 0.5) * 22.0;
        rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      }
    }
  }
  return quillery::EncodeJpeg(rgb.data(), width, height).value_or(std::vector<std::uint8_t>{});
}

void BM_MakeThumbnail_Jpeg1600x2400(benchmark::State& state) {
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
  static const std::vector<std::uint8_t> jpeg = PhotoLikeJpeg(1600, 2400);
  for (auto _ : state) {
    auto image = quillery::DecodeImage(jpeg);
    if (!image) {
      state.SkipWithError("no image");
      break;
    }
    const quillery::Image small = quillery::ResizeImage(*image, 120, 180);
    auto text = quillery::EncodeJpegBase64(small.rgb.data(), small.width, small.height);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FullDecodeResizeEncode_Jpeg1600x2400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
