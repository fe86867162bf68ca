// SPDX-License-Identifier: GPL-3.0-or-later
// The window's lists on large catalogues: the rebuild after a save, each of the six sorts, the
// type and facet filters, the value lists, and the first reading of the catalogue.
//
// Runs on copies of the catalogues bench_app_scale generates into
// $TMPDIR/quillery-bench-scale/ (a save writes; the shared files are never touched): one copy
// at a time, deleted after its size. Sizes from QUILLERY_BENCH_SIZES ("10000,100000,..."),
// 10,000 and 100,000 by default; a size whose catalogue is missing is skipped. Qt's offscreen
// platform, HOME pointed at a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/build_window.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "browse/kept_lists.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "import/usable_cpus.h"
#include "tests/support/scripted_services.h"

namespace {

using namespace quillery;
namespace fs = std::filesystem;

fs::path Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "quillery-bench-scale";
}

double StatusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
  return 0;
}

void Settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void Draw() {
  if (MainWindow* w = TheMainWindow()) w->repaint();
}

// Until the lists read on a worker are in (the event loop turning meanwhile).
void WaitForLists() {
  // Blocked until an event comes (the worker posts one when done): no turn of the loop takes
  // a CPU from the worker.
  while (ListsLoading(Browse())) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  Settle();
}

void StartShell(const std::string& path) {
  ResetShell();
  ShellState& s = Shell();
  s.messages = std::make_unique<ScriptedMessageService>();
  s.sounds = std::make_unique<RecordingSoundService>();
  s.urls = std::make_unique<RecordingUrlOpener>();
  s.fileDialogs = std::make_unique<ScriptedFileDialogService>();
  s.activation = std::make_unique<CountingWindowActivation>();
  s.databasePath = path;
  s.quit = [](int) {};
  s.catalog = std::make_unique<CatalogDatabase>(path);
  s.catalog->open();
  BuildMainWindow();
  Draw();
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
    const fs::path source = Folder() / ("catalogue-" + std::to_string(rows) + ".db");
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

void Memory(benchmark::State& state) {
  state.counters["RSS_MB"] = StatusMb("VmRSS");
  state.counters["HWM_MB"] = StatusMb("VmHWM");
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
    CatalogDatabase& db = *Shell().catalog;
    std::int64_t largest = 1;
    if (db.query("SELECT max(id) FROM books;") && db.nextRow()) largest = db.columnInteger64(0);
    db.finishQuery();
    const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(largest));
    db.execute("UPDATE books SET title = " + SqlQuote("Saved again " + std::to_string(++n)) +
               ", modification_date = '2027-01-01 02:00:00' WHERE id = " + std::to_string(id) +
               ";");
    state.ResumeTiming();
    RebuildMainWindow();
    Draw();
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
}

void BM_Sort(benchmark::State& state, int rows, int number) {
  Session(rows);
  for (auto _ : state) {
    ChooseSort(Browse(), Catalogue(), *Shell().preferences,
               number == 1 ? 2 : 1);  // from another order
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
    ChooseSort(Browse(), Catalogue(), *Shell().preferences, number);
    Draw();
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  ChooseSort(Browse(), Catalogue(), *Shell().preferences, 1);
  Memory(state);
}

void BM_TypeFilter(benchmark::State& state, int rows, int segment) {
  Session(rows);
  for (auto _ : state) {
    ShowType(Browse(), Catalogue(), segment);
    Draw();
    state.PauseTiming();
    state.SetLabel(std::to_string(Browse().shownBooks.size()) + " shown");
    Settle();
    state.ResumeTiming();
  }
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

void Register(int rows) {
  const std::string n = "/" + std::to_string(rows);
  auto ms = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Unit(benchmark::kMillisecond)->Iterations(iterations);
  };
  ms(benchmark::RegisterBenchmark(("BM_FirstLists" + n).c_str(), BM_FirstLists, rows), 1);
  ms(benchmark::RegisterBenchmark(("BM_RebuildAfterSave" + n).c_str(), BM_RebuildAfterSave, rows),
     3);
  for (int k = 1; k <= 6; ++k)
    ms(benchmark::RegisterBenchmark(("BM_Sort" + n + "/" + std::to_string(k)).c_str(), BM_Sort,
                                    rows, k),
       1);
  for (int segment : {1, 5})
    ms(benchmark::RegisterBenchmark(("BM_TypeFilter" + n + "/" + std::to_string(segment)).c_str(),
                                    BM_TypeFilter, rows, segment),
       1);
  for (int kind = 0; kind < 4; ++kind)
    ms(benchmark::RegisterBenchmark(("BM_FacetFilter" + n + "/" + kFacetLabels[kind]).c_str(),
                                    BM_FacetFilter, rows, kind),
       1);
  ms(benchmark::RegisterBenchmark(("BM_ValueLists" + n).c_str(), BM_ValueLists, rows), 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home = (fs::temp_directory_path() / "qy-bench-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quillery");
  QApplication::setOrganizationName("vel");

  // As start-up does.
  KeptLists::SortThreads() = UsableCpus();
  std::vector<int> sizes;
  const char* listed = std::getenv("QUILLERY_BENCH_SIZES");
  for (std::string rest = listed && *listed ? listed : "10000,100000"; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const int rows = std::atoi(rest.substr(0, comma).c_str());
    const fs::path source = Folder() / ("catalogue-" + std::to_string(rows) + ".db");
    std::error_code ec;
    if (rows > 0 && fs::exists(source, ec))
      Register(rows);
    else if (rows > 0)
      std::fprintf(stderr, "skipped %d books: no %s\n", rows, source.c_str());
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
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
