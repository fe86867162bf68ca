// SPDX-License-Identifier: GPL-3.0-or-later
// Exports, backup and analytics over a catalogue of 10,000 books with descriptions and
// thumbnail-sized image text, the size a large personal library reaches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "reports/catalog_analytics.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"

namespace {

using namespace quillery;

// Scratch catalogue shared by the four benchmarks here. The constructor creates the folder, then
// the database inside it, and the destructor undoes both in reverse.
struct Library {
  std::filesystem::path dir;
  std::unique_ptr<CatalogDatabase> db;

  Library() {
    // mkdtemp overwrites the X's in place, so it needs a writable string rather than a temporary's
    // c_str().
    std::string tmpl = (std::filesystem::temp_directory_path() / "qy-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = std::make_unique<CatalogDatabase>((dir / "books.db").string());
    db->open();
    const std::string description(900, 'd');
    const std::string image(4000, 'A');
    // One transaction around all 10,000 inserts; without it SQLite would commit each row
    // separately.
    db->execute("BEGIN;");
    for (int i = 0; i < 10000; ++i) {
      const std::string n = std::to_string(i);
      // Quotes, a comma and a line break in the values give the exporters text to escape. Row 7
      // becomes an epub by "author 7" with rating 7; row 9 divides by 3 and becomes a pdf.
      db->execute(
          "INSERT INTO books (type, title, author, publisher, genre, description, isbn, "
          "date, cost, rating, imageData) VALUES (" +
          SqlQuote(i % 3 ? "epub" : "pdf") + ", " + SqlQuote("Title \"" + n + "\", vol") + ", " +
          SqlQuote("author " + std::to_string(i % 700)) + ", " +
          SqlQuote("publisher " + std::to_string(i % 90)) + ", " +
          SqlQuote("genre " + std::to_string(i % 40)) + ", " + SqlQuote(description + "\r\n" + n) +
          ", '9780000000000', '2024-01-01', 9.99, " + std::to_string(i % 11) + ", " +
          SqlQuote(image) + ");");
    }
    db->execute("COMMIT;");
  }
  ~Library() {
    // The database closes before its folder goes. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call, which each benchmark makes before its loop, so filling the catalogue is
// not timed.
Library& Lib() {
  static Library lib;
  return lib;
}

void BM_ExportCsv(benchmark::State& state) {
  Library& lib = Lib();
  for (auto _ : state) ExportCatalog(*lib.db, (lib.dir / "out.csv").string(), ExportFormat::Csv);
}
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond);

void BM_ExportJson(benchmark::State& state) {
  Library& lib = Lib();
  for (auto _ : state) ExportCatalog(*lib.db, (lib.dir / "out.json").string(), ExportFormat::Json);
}
BENCHMARK(BM_ExportJson)->Unit(benchmark::kMillisecond);

void BM_Backup(benchmark::State& state) {
  Library& lib = Lib();
  for (auto _ : state) BackupCatalogTo(*lib.db, (lib.dir / "backup.db").string());
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

void BM_AnalyticsAllTabs(benchmark::State& state) {
  Library& lib = Lib();
  // One iteration loads every tab in turn, so the reported time is their sum.
  for (auto _ : state) {
    for (AnalyticsTab tab : kAnalyticsTabs)
      benchmark::DoNotOptimize(LoadAnalyticsRows(*lib.db, tab));
  }
}
BENCHMARK(BM_AnalyticsAllTabs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
