// SPDX-License-Identifier: GPL-3.0-or-later
// ReadKindle and ReadPdf on the corpus's real files, and the Kindle cover search on a damaged
// record table that names the same megabytes thousands of times.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/corpus_reads.h"
#include "import/kindle_reader.h"
#include "import/pdf_reader.h"

namespace {

using quillery_bench::CorpusFiles;

void BM_ReadKindleCorpus(benchmark::State& state) {
  const auto files = CorpusFiles({"mobi", "azw3"});
  quillery_bench::ReadEvery(state, files,
                            [](const std::string& path, quillery::BookMetadata& book) {
                              quillery::ReadKindle(path, book);
                            });
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ReadKindleCorpus)->Unit(benchmark::kMillisecond);

void BM_ReadPdfCorpus(benchmark::State& state) {
  const auto files = CorpusFiles({"pdf"});
  quillery_bench::ReadEvery(
      state, files,
      [](const std::string& path, quillery::BookMetadata& book) { quillery::ReadPdf(path, book); });
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ReadPdfCorpus)->Unit(benchmark::kMillisecond);

// Most significant byte first: 4000000 is 0x003D0900 and becomes the bytes 00 3D 09 00.
std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// 4 MB, 8000 records of which every other one spans nearly the whole file.
void BM_FindKindleCoverOverlappingRecords(benchmark::State& state) {
  const std::size_t n = 8000, size = 4000000;
  // The record count goes at offset 76 as two bytes, high byte first: 8000 is 0x1F40, so 1F 40.
  // The table follows at offset 78 with eight bytes per record.
  std::string file(76, '\0');
  file += {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  // Even records start near the front and odd ones at the end of the file. Record 0 runs from 100
  // to 4000000, record 2 from 104 to 4000000, and so on, so 4000 records overlap almost
  // completely.
  for (std::size_t k = 0; k < n; ++k) file += Be32(k % 2 ? size : 100 + 2 * k) + Be32(0);
  file.resize(size, 'x');
  // Four bytes replace four, so the length stays at size. Offset 200 is 100 bytes into record 0.
  file.replace(200, 4, "MOBI");
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillery::FindKindleCover(bytes.data(), bytes.size()));
  }
}
BENCHMARK(BM_FindKindleCoverOverlappingRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
