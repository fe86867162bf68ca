// SPDX-License-Identifier: GPL-3.0-or-later
// The window's lists on large catalogues: the rebuild after a save, each of the six sorts, the
// type and facet filters, the value lists, and the first reading of the catalogue.
//
// Runs on copies of the catalogues bench_app_scale generates into
// $TMPDIR/quillery-bench-scale/ (a save writes; the shared files are never touched): one copy
// at a time, deleted after its size. Sizes from QUILLERY_BENCH_SIZES ("10000,100000,..."),
// 10,000 and 100,000 by default; a size whose catalogue is missing is skipped. Qt's offscreen
// platform, HOME pointed at a temporary folder.
#include <QComboBox>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/window_bench.h"
#include "browse/kept_lists.h"
#include "browse/ui/browse_state.h"
#include "import/usable_cpus.h"

namespace {

using namespace quillery;
namespace fs = std::filesystem;

using namespace quillery_bench;

fs::path Folder() { return ScaleFolder(); }

// Until the lists read on a worker are in (the event loop turning meanwhile).
void WaitForLists() {
  // Blocked until an event comes (the worker posts one when done): no turn of the loop takes
  // a CPU from the worker.
  while (ListsLoading(Browse())) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  Settle();
}

std::string CopyPath(int rows) {
  return (Folder() / ("lists-copy-" + std::to_string(rows) + ".db")).string();
}

void RemoveCopy(int rows) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(CopyPath(rows) + suffix, ec);
}

// The copy of one size, made once and shared by that size's benchmarks.
const std::string& Session(int rows) {
  static int open = 0;
  static std::string path;
  if (open == rows && TheMainWindow()) return path;
  if (open && open != rows) {
    ResetShell();
    RemoveCopy(open);
  }
  path = CopyPath(rows);
  if (open != rows) {
    RemoveCopy(rows);
    const fs::path source = ScaleCatalogue(rows);
    fs::copy_file(source, path);
    std::error_code ec;
    if (fs::exists(source.string() + "-wal", ec))
      fs::copy_file(source.string() + "-wal", path + "-wal");
  }
  StartShell(path);
  WaitForLists();
  open = rows;
  return path;
}

// One book chosen at random given `assignments` (an UPDATE's SET list), as a save writes it.
void SaveOneBook(std::mt19937& rng, const std::string& assignments) {
  CatalogDatabase& db = *Shell().catalog;
  std::int64_t largest = 1;
  if (db.query("SELECT max(id) FROM books;") && db.nextRow()) largest = db.columnInteger64(0);
  db.finishQuery();
  const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(largest));
  db.execute("UPDATE books SET " + assignments + " WHERE id = " + std::to_string(id) + ";");
}

// Start-up until the lists are in and the first page is drawn (the window answers meanwhile).
void BM_FirstLists(benchmark::State& state, int rows) {
  const std::string path = Session(rows);
  for (auto _ : state) {
    StartShell(path);
    WaitForLists();
    Draw();
  }
  Memory(state);
}

// A save of one book (its title and modification date, as the editor writes them), then the
// window rebuilt as the editor's closing does.
void BM_RebuildAfterSave(benchmark::State& state, int rows) {
  Session(rows);
  std::mt19937 rng(5);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SaveOneBook(rng, "title = " + SqlQuote("Saved again " + std::to_string(++n)) +
                         ", modification_date = '2027-01-01 02:00:00'");
    state.ResumeTiming();
    RebuildMainWindow();
    Draw();
    SettleUntimed(state);
  }
  Memory(state);
}

void BM_Sort(benchmark::State& state, int rows, int number) {
  Session(rows);
  for (auto _ : state) {
    ChooseSort(Browse(), Catalogue(), *Shell().preferences,
               number == 1 ? 2 : 1);  // from another order
    SettleUntimed(state);
    ChooseSort(Browse(), Catalogue(), *Shell().preferences, number);
    Draw();
    SettleUntimed(state);
  }
  ChooseSort(Browse(), Catalogue(), *Shell().preferences, 1);
  Memory(state);
}

void BM_TypeFilter(benchmark::State& state, int rows, int segment) {
  Session(rows);
  TimeTypeFilter(state, segment);
  Memory(state);
}

// One value of a value list chosen (the list shown, its second entry selected), sorted by title.
void BM_FacetFilter(benchmark::State& state, int rows, int kind) {
  Session(rows);
  MainWindow* w = TheMainWindow();
  for (auto _ : state) {
    state.PauseTiming();
    ShowFacet(Browse(), kind);
    QComboBox* list = Browse().controls.valueLists[kind];
    if (list && list->count() > 1) list->setCurrentIndex(1);
    state.ResumeTiming();
    ApplyView(Browse(), Catalogue());
    Draw();
    state.PauseTiming();
    state.SetLabel(std::to_string(Browse().shownBooks.size()) + " shown");
    if (list) list->setCurrentIndex(0);
    ShowFacet(Browse(), 0);
    Settle();
    state.ResumeTiming();
  }
  (void)w;
  ApplyView(Browse(), Catalogue());
  Memory(state);
}

void BM_ValueLists(benchmark::State& state, int rows) {
  Session(rows);
  for (auto _ : state) {
    FillFacetLists(Browse(), Catalogue());
    Draw();
  }
  Memory(state);
}

// One book given an author of its own (a value the list did not hold), then the value lists
// filled again as the save's rebuild fills them: the kept lists read the book again and the
// author list shown is made anew.
void BM_ValueListsAfterSave(benchmark::State& state, int rows) {
  Session(rows);
  std::mt19937 rng(7);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SaveOneBook(rng, "author = " + SqlQuote("Saved author " + std::to_string(++n)));
    state.ResumeTiming();
    FillFacetLists(Browse(), Catalogue());
    Draw();
  }
  Memory(state);
}

void Register(int rows) {
  std::string n = "/";
  n += std::to_string(rows);
  RegisterMs("BM_FirstLists" + n, 1, BM_FirstLists, rows);
  RegisterMs("BM_RebuildAfterSave" + n, 3, BM_RebuildAfterSave, rows);
  for (int k = 1; k <= 6; ++k)
    RegisterMs("BM_Sort" + n + "/" + std::to_string(k), 1, BM_Sort, rows, k);
  for (int segment : {1, 5})
    RegisterMs("BM_TypeFilter" + n + "/" + std::to_string(segment), 1, BM_TypeFilter, rows,
               segment);
  for (int kind = 0; kind < 4; ++kind)
    RegisterMs("BM_FacetFilter" + n + "/" + kFacetLabels[kind], 1, BM_FacetFilter, rows, kind);
  RegisterMs("BM_ValueLists" + n, 1, BM_ValueLists, rows);
  RegisterMs("BM_ValueListsAfterSave" + n, 3, BM_ValueListsAfterSave, rows);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = TemporaryHome("qy-bench-home-XXXXXX");
  if (home.empty()) return 1;
  QApplication app(argc, argv);
  NameApplication();

  // As start-up does.
  KeptLists::SortThreads() = UsableCpus();
  for (int rows : BenchSizes()) {
    const fs::path source = ScaleCatalogue(rows);
    std::error_code ec;
    if (fs::exists(source, ec))
      Register(rows);
    else
      std::fprintf(stderr, "skipped %d books: no %s\n", rows, source.c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ResetShell();
  for (int rows : {10000, 100000, 300000, 1000000}) RemoveCopy(rows);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
