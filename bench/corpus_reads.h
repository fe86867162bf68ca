// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The readers' benchmarks on the corpus's real files: the files of some folders, and one reader
// timed over all of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "import/book_metadata.h"

namespace quillery_bench {

// The files of the corpus's folders, in order ("epub", "mobi", ...); a missing folder has none.
inline std::vector<std::string> CorpusFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> files;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             std::filesystem::path(QUILLERY_CORPUS_DIR) / folder, ec))
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every file read by `read(path, book)` once per iteration, the cover bytes kept alive.
template <class Read>
void ReadEvery(benchmark::State& state, const std::vector<std::string>& files, Read read) {
  for (auto _ : state) {
    for (const std::string& path : files) {
      quillery::BookMetadata book;
      read(path, book);
      benchmark::DoNotOptimize(book.coverBytes.data());
    }
  }
}

}  // namespace quillery_bench
