// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop window over a catalogue of 10,000 books: start-up until the first page is drawn,
// a rebuild of the main window (as after a save), a page move, and the resident memory after
// paging through the catalogue. Offscreen platform, scripted boxes, no sounds.
#include <QBuffer>
#include <QPainter>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/dispatch.h"
#include "app/startup.h"
#include "bench/window_bench.h"
#include "browse/ui/browse_state.h"

namespace quillery {
namespace {

constexpr int kBooks = 10000;
// Set by main before the catalogue is made; DbPath depends on it.
std::string gFolder;

std::string DbPath() { return gFolder + "/books.db"; }

// Thumbnails as the import writes them: JPEG at quality 80, Base64, up to 180 pixels high.
std::string Thumbnail(int i) {
  // Widths cycle through 120, 130 and 140. The hue step of 37 shares no factor with 360, so the 64
  // pictures made below all differ in hue.
  QImage img(120 + (i % 3) * 10, 180, QImage::Format_RGB888);
  QPainter p(&img);
  p.fillRect(img.rect(), QColor::fromHsv((i * 37) % 360, 160, 200));
  p.setPen(Qt::black);
  p.drawText(img.rect(), Qt::AlignCenter, QString::number(i));
  // Painting has to be finished before the image is read for saving.
  p.end();
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPEG", 80);
  return jpeg.toBase64().toStdString();
}

void MakeCatalogue() {
  CatalogDatabase db(DbPath());
  if (!db.open()) std::abort();
  std::string thumbs[64];
  for (int i = 0; i < 64; ++i) thumbs[i] = Thumbnail(i);
  db.execute("BEGIN;");
  const char* types[] = {"epub", "mobi", "azw3", "cbz", "pdf"};
  for (int i = 0; i < kBooks; ++i) {
    const std::string n = std::to_string(i);
    db.execute(
        "INSERT INTO books (type, title, author, publisher, genre, description, date, "
        "rating, imageData, creation_date, modification_date) VALUES (" +
        SqlQuote(types[i % 5]) + ", " + SqlQuote("Title " + n) + ", " +
        SqlQuote("Author " + std::to_string(i % 700)) + ", " +
        SqlQuote("Publisher " + std::to_string(i % 90)) + ", " +
        SqlQuote("Genre " + std::to_string(i % 25)) + ", " + SqlQuote(std::string(400, 'd') + n) +
        ", '2001-01-01', " + std::to_string(i % 6) + ", " + SqlQuote(thumbs[i % 64]) +
        ", datetime('now'), datetime('now'));");
  }
  db.execute("COMMIT;");
  db.close();
}

// Each call handles what is pending without waiting for more. The repeats let work that one round
// queues run in the next, and the fixed count keeps the pump from running on without end.
void Pump() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void FreshShell() { quillery_bench::QuietShell(DbPath()); }

// A fresh shell started as the program starts, its first page drawn.
void StartedShell() {
  FreshShell();
  StartUp();
  Pump();
}

void BM_StartUpToFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreshShell();
    state.ResumeTiming();
    if (!StartUp()) state.SkipWithError("catalogue did not open");
    Pump();
    if (PageCells(Browse()).size() != 15) state.SkipWithError("first page not drawn");
  }
}
BENCHMARK(BM_StartUpToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// Times `step()` and the events it posts on a shell started as the program starts.
template <class Step>
void TimeStarted(benchmark::State& state, Step step) {
  StartedShell();
  for (auto _ : state) {
    step();
    Pump();
  }
}

void BM_RebuildMainWindow(benchmark::State& state) {
  // What the editor does after a save: the window built again from the catalogue.
  TimeStarted(state, [] { BuildMainWindow(); });
}
BENCHMARK(BM_RebuildMainWindow)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PageMove(benchmark::State& state) {
  TimeStarted(state, [] {
    if (Browse().pageIndex + 1 >= Browse().pageCount) FirstPage();
    NextPage();
  });
}
BENCHMARK(BM_PageMove)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ResidentAfterPaging(benchmark::State& state) {
  StartedShell();
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      NextPage();
      Pump();
    }
  }
  state.counters["rss_MiB"] = quillery_bench::StatusMb("VmRSS");
  state.counters["cached_covers"] = static_cast<double>(Browse().covers.size());
}
BENCHMARK(BM_ResidentAfterPaging)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quillery

int main(int argc, char** argv) {
  const std::string tmpl =
      quillery_bench::TemporaryHome("quillery-bench-XXXXXX", "/config", "/data");
  if (tmpl.empty()) return 1;
  quillery::gFolder = tmpl;
  QApplication app(argc, argv);
  quillery::MakeCatalogue();
  {
    std::filesystem::create_directories(tmpl + "/config/vel");
    std::ofstream(tmpl + "/config/vel/Quillery.conf") << "[General]\nNoWelcome=1\nSort=1\n";
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  quillery::ResetShell();
  std::filesystem::remove_all(tmpl);
  return 0;
}
