// SPDX-License-Identifier: GPL-3.0-or-later
// One search keystroke on large generated catalogues: the plain full-scan query against the same
// query narrowed through the trigram index. Rows carry realistic texts and an 8 KB Base64
// thumbnail, which is what makes the full scan slow (the later columns sit behind it).
//
// The catalogues are generated once into $TMPDIR/quillery-bench-search/ and reused by later
// runs (delete the folder to regenerate).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/generated_catalogue.h"
#include "browse/search/search.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "edit/save_edits.h"

namespace {

using namespace quillery;

using namespace quillery_bench;

void Generate(CatalogDatabase& db, int rows) {
  std::mt19937 rng(2026);
  Words words(rng);
  GenerateBooks(db, rows, [&](int i) {
    return GeneratedBookInsert(
        rng, words, i, [] { return "epub"; }, [&] { return Base64Noise(rng, 8192); });
  });
}

// One open catalogue per size for the whole run.
CatalogDatabase& Catalogue(int rows) {
  static std::map<int, std::unique_ptr<CatalogDatabase>> open;
  auto& slot = open[rows];
  if (slot) return *slot;
  const std::filesystem::path folder = TempFolder("quillery-bench-search");
  std::filesystem::create_directories(folder);
  const std::string path = (folder / ("catalogue-" + std::to_string(rows) + ".db")).string();
  slot = std::make_unique<CatalogDatabase>(path);
  OpenGenerated(*slot, rows, [rows](CatalogDatabase& db) { Generate(db, rows); });
  // As the window runs it after its first load.
  for (const char* s : kLoadCatalogSettings) slot->execute(s);
  return *slot;
}

// Keystrokes worth comparing: a rare word (about 1 row in 300), two words of which one is rare,
// a surname (1 in 18), two common words, a word in nearly every row, a year, words of two and
// one letters the trigram index cannot look up (the character table bounds them), and a name
// with a quote.
const char* const kQueries[] = {
    "pranuwen", "fequidan herbert", "herbert", "secret garden", "the", "1999", "of",
    "t",        "o'brien"};

// One keystroke on the catalogue of the first argument's size, the query the second argument
// names, by `search` (which returns the number of books found).
template <class Search>
void TimeKeystroke(benchmark::State& state, Search search) {
  CatalogDatabase& db = Catalogue(static_cast<int>(state.range(0)));
  const std::string text = NormaliseSearchText(kQueries[state.range(1)]);
  std::size_t found = 0;
  for (auto _ : state) found = search(db, text);
  state.SetLabel(std::string(kQueries[state.range(1)]) + " (" + std::to_string(found) + ")");
}

void BM_SearchReference(benchmark::State& state) {
  TimeKeystroke(state, [](CatalogDatabase& db, const std::string& text) {
    return QuerySearchReference(db, text).size();
  });
}

void BM_SearchIndexed(benchmark::State& state) {
  TimeKeystroke(state, [](CatalogDatabase& db, const std::string& text) {
    return QuerySearch(db, text).size();
  });
}

// Deleting one book as the window does (the row, its derived entries, the rewrite of its index
// partition, the log folded into the file). The book is put back between runs, untimed.
void BM_DeleteOneBook(benchmark::State& state) {
  CatalogDatabase& db = Catalogue(static_cast<int>(state.range(0)));
  std::int64_t id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    id = 1 + (id * 7919) % state.range(0);
    db.execute(
        "DROP TABLE IF EXISTS temp.kept; CREATE TEMP TABLE kept AS SELECT * FROM books "
        "WHERE id = " +
        std::to_string(id) + ";");
    state.ResumeTiming();
    if (!DeleteBookEntry(db, id)) state.SkipWithError("delete failed");
    state.PauseTiming();
    db.execute("INSERT INTO books SELECT * FROM temp.kept; DROP TABLE temp.kept;");
    state.ResumeTiming();
  }
}

// What the search's tables and the listing index cost on disk, reported once per size.
void BM_IndexSize(benchmark::State& state) {
  CatalogDatabase& db = Catalogue(static_cast<int>(state.range(0)));
  long long trigrams = 0, characters = 0, list = 0, all = 0;
  for (auto _ : state) {
    trigrams = CountRows(db, "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'books_fts%';");
    characters = CountRows(db, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'books_chars';");
    list = CountRows(db, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'idx_books_list';");
    all = CountRows(db, "SELECT SUM(pgsize) FROM dbstat;");
  }
  state.counters["trigram_MB"] = static_cast<double>(trigrams) / 1e6;
  state.counters["chars_MB"] = static_cast<double>(characters) / 1e6;
  state.counters["list_MB"] = static_cast<double>(list) / 1e6;
  state.counters["file_MB"] = static_cast<double>(all) / 1e6;
}

void Sizes(benchmark::internal::Benchmark* b, int iterations) {
  for (int rows : {10000, 100000}) {
    for (int q = 0; q < static_cast<int>(std::size(kQueries)); ++q) b->Args({rows, q});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(iterations);
}

BENCHMARK(BM_SearchReference)->Apply([](auto* b) { Sizes(b, 1); });
BENCHMARK(BM_SearchIndexed)->Apply([](auto* b) { Sizes(b, 3); });
BENCHMARK(BM_DeleteOneBook)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSize)->Arg(10000)->Arg(100000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
