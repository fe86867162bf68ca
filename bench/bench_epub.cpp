// SPDX-License-Identifier: GPL-3.0-or-later
// ReadEpub (metadata and cover bytes, FindEpubCover included) on the corpus's EPUB files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/corpus_reads.h"
#include "import/comic_reader.h"
#include "import/epub_reader.h"

namespace {

using quillery_bench::CorpusFiles;

// Every corpus EPUB once per iteration; the time per EPUB is the reported time per item.
void BM_ReadEpubCorpus(benchmark::State& state) {
  const std::vector<std::string> files = CorpusFiles({"epub"});
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  quillery_bench::ReadEvery(state, files,
                            [](const std::string& path, quillery::BookMetadata& book) {
                              quillery::ReadEpub(path, book);
                            });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
  state.counters["us_per_epub"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadEpubCorpus)->Unit(benchmark::kMillisecond);

// One typical book: EPUB 3, package in a folder, 45 entries, a 36 KB cover.
void BM_ReadEpubAlice(benchmark::State& state) {
  const std::string file = std::string(QUILLERY_CORPUS_DIR) + "/epub/alice.epub";
  for (auto _ : state) {
    quillery::BookMetadata book;
    quillery::ReadEpub(file, book);
    benchmark::DoNotOptimize(book.coverBytes.data());
  }
}
BENCHMARK(BM_ReadEpubAlice)->Unit(benchmark::kMicrosecond);

// Every corpus comic archive once per iteration.
void BM_ReadComicCorpus(benchmark::State& state) {
  const std::vector<std::string> files = CorpusFiles({"cbz"});
  quillery_bench::ReadEvery(state, files,
                            [](const std::string& path, quillery::BookMetadata& book) {
                              quillery::ReadComicArchive(path, book);
                            });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}
BENCHMARK(BM_ReadComicCorpus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
