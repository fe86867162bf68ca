// SPDX-License-Identifier: GPL-3.0-or-later
// The check of every book's file at 100,000 books, and the hash every imported file costs.
//
// The library is 100,000 sparse files (sizes drawn from 200 KB to 20 MB, as book files run,
// taking no disk space) in 100 folders, and a catalogue whose books carry realistic texts and an
// 8 KB thumbnail each, with a record for every file. Both are generated once into
// $TMPDIR/quillery-bench-book-files/ and reused by later runs (delete the folder to regenerate).
// "Warm" means the files' metadata and the catalogue are in the page cache (the first, cold
// iteration is run before timing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/generated_catalogue.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "import/book_files.h"

namespace {

using namespace quillery;
using namespace quillery_bench;
namespace fs = std::filesystem;

constexpr int kBooks = 100000;
constexpr int kFolders = 100;
// Records whose files are gone, for the check that must then walk the library for them.
constexpr int kGone = 1000;

std::string Root() { return TempFolder("quillery-bench-book-files").string(); }

std::string BookPath(int i) {
  return Root() + "/library/shelf" + std::to_string(i % kFolders) + "/book" + std::to_string(i) +
         ".epub";
}

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The catalogue `name` with every book recorded; with `gone`, kGone more books whose files are
// not there, and the library remembered as the folder imported from.
std::string Catalogue(const char* name, bool gone) {
  const std::string path = Root() + "/" + name;
  if (fs::exists(path)) return path;
  std::mt19937 rng(2027);
  if (!fs::exists(Root() + "/library/done")) {
    for (int f = 0; f < kFolders; ++f)
      fs::create_directories(Root() + "/library/shelf" + std::to_string(f));
    for (int i = 0; i < kBooks; ++i) {
      const int fd = ::open(BookPath(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, 200000 + static_cast<off_t>(rng() % 19800000)) != 0) {
        std::perror("bench_book_files");
        std::exit(1);
      }
      ::close(fd);
    }
    std::fclose(std::fopen((Root() + "/library/done").c_str(), "w"));
  }
  CatalogDatabase db(path + ".part");
  if (!db.open()) std::exit(1);
  Words words(rng);
  db.execute("BEGIN;");
  const int total = kBooks + (gone ? kGone : 0);
  for (int i = 0; i < total; ++i) {
    const std::string author =
        std::string(kFirst[rng() % std::size(kFirst)]) + " " + kLast[rng() % std::size(kLast)];
    db.execute(
        "INSERT INTO books (type, title, author, publisher, description, imageData, "
        "genre, rating) VALUES ('epub', " +
        SqlQuote(words.Text(2 + static_cast<int>(rng() % 4)) + " " + std::to_string(i)) + ", " +
        SqlQuote(author) + ", " + SqlQuote(words.Text(2)) + ", " + SqlQuote(words.Text(60)) + ", " +
        SqlQuote(Base64Noise(rng, 8192)) + ", " + SqlQuote(kGenres[rng() % std::size(kGenres)]) +
        ", 3);");
    BookFileRecord record;
    record.bookId = i + 1;
    record.hash = ContentHash(std::to_string(i));
    if (i < kBooks) {
      struct stat st {};
      ::stat(BookPath(i).c_str(), &st);
      record.path = BookPath(i);
      record.size = st.st_size;
      record.modifiedNs = MtimeNs(st);
    } else {
      record.path = Root() + "/unplugged/book" + std::to_string(i) + ".epub";
      record.size = 100 + i;  // below every library file's size: no candidate, nothing relinked
      record.modifiedNs = 1;
    }
    WriteBookFile(db, record);
    if (i % 5000 == 4999) {
      db.execute("COMMIT;");
      db.execute("BEGIN;");
    }
  }
  db.execute("COMMIT;");
  if (gone) RememberImportFolders(db, {Root() + "/library"});
  db.close();
  fs::rename(path + ".part", path);
  return path;
}

void Check(benchmark::State& state, bool gone) {
  CatalogDatabase db(Catalogue(gone ? "gone.db" : "all-there.db", gone));
  if (!db.open()) {
    state.SkipWithError("cannot open the catalogue");
    return;
  }
  const std::atomic<bool> cancel{false};
  std::int64_t reports = 0;
  auto progress = [&](std::int64_t, std::int64_t) { ++reports; };
  CheckBookFiles(db, {}, progress, cancel);  // cold run, not timed
  BookFileCheckResult result;
  for (auto _ : state) {
    result = CheckBookFiles(db, {}, progress, cancel);
    benchmark::DoNotOptimize(result.found);
  }
  if (result.found != kBooks || result.missing != (gone ? kGone : 0)) {
    state.SkipWithError("unexpected counts");
  }
  state.counters["books"] = static_cast<double>(result.found + result.missing);
  state.counters["progress_reports"] =
      benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
  db.close();
}

void BM_CheckBookFiles_100000AllThere(benchmark::State& state) { Check(state, false); }
BENCHMARK(BM_CheckBookFiles_100000AllThere)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 files more are missing, so the check walks the remembered library (100,000 files) once
// for them; no size matches, so nothing is hashed.
void BM_CheckBookFiles_100000With1000Missing(benchmark::State& state) { Check(state, true); }
BENCHMARK(BM_CheckBookFiles_100000With1000Missing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hash of a 4 MiB book file in the page cache, as the import takes it for every file.
void BM_IdentifyFile_4MiB(benchmark::State& state) {
  const std::string path = Root() + "/hash-4mib.bin";
  fs::create_directories(Root());
  {
    std::mt19937 rng(7);
    std::string bytes(4 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(IdentifyFile(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_IdentifyFile_4MiB)->Unit(benchmark::kMicrosecond);

// The hash of every file of a library (QUILLERY_BENCH_MIX names its folder; bench/book_files.sh
// passes the 1,000-book mix it imports), in the page cache: what hashing adds to that import's
// CPU, measured apart from the import's own noise.
void BM_IdentifyMix(benchmark::State& state) {
  const char* root = std::getenv("QUILLERY_BENCH_MIX");
  if (!root || !*root) {
    state.SkipWithError("QUILLERY_BENCH_MIX names no folder");
    return;
  }
  std::vector<std::string> files;
  std::int64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "library.json") continue;
    files.push_back(entry.path());
    bytes += static_cast<std::int64_t>(entry.file_size());
  }
  for (const std::string& f : files) benchmark::DoNotOptimize(IdentifyFile(f));  // cache warm
  for (auto _ : state) {
    for (const std::string& f : files) benchmark::DoNotOptimize(IdentifyFile(f));
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_IdentifyMix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
