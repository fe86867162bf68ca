// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop app on large catalogues: start-up to the first page drawn, a rebuild, page moves,
// search keystrokes, a type filter, the exports, the analytics queries and resident memory.
//
// Rows are inserted directly with realistic texts and real JPEG thumbnails (made from drawn
// covers by MakeThumbnail, 5 to 8 KB of Base64 each). The catalogues are generated once into
// $TMPDIR/quillery-bench-scale/ and reused by later runs (delete the folder to regenerate).
// Runs on Qt's offscreen platform with HOME pointed at a temporary folder, so the user's own
// catalogue and settings are never touched.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QScrollBar>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "bench/window_bench.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "browse/view_queries.h"
#include "catalog/search_index.h"
#include "imaging/thumbnails.h"
#include "reports/catalog_analytics.h"
#include "reports/catalog_export.h"

namespace {

using namespace quillery;
namespace fs = std::filesystem;

using namespace quillery_bench;

// Mostly EPUB, as real libraries are.
const char* const kTypes[] = {"epub", "epub", "epub", "epub", "epub", "epub",
                              "pdf",  "pdf",  "mobi", "azw3", "cbz"};

// A drawn cover (bands, shapes, lettering and grain), as bytes of a PNG, turned into a thumbnail
// as the import does.
std::string CoverThumbnail(std::mt19937& rng, int n) {
  QImage img(600, 900, QImage::Format_RGB32);
  img.fill(QColor::fromHsv(static_cast<int>(rng() % 360), 120, 200));
  {
    QPainter p(&img);
    for (int k = 0; k < 12; ++k) {
      p.fillRect(static_cast<int>(rng() % 600), static_cast<int>(rng() % 900),
                 40 + static_cast<int>(rng() % 300), 20 + static_cast<int>(rng() % 200),
                 QColor::fromHsv(static_cast<int>(rng() % 360), 80 + static_cast<int>(rng() % 170),
                                 60 + static_cast<int>(rng() % 190)));
    }
    QFont f = p.font();
    f.setPixelSize(70);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(30, 80, 540, 400), Qt::AlignCenter | Qt::TextWordWrap,
               QString("Volume %1 of the long story").arg(n));
  }
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int d = static_cast<int>(rng() % 61) - 30;
      const QRgb c = line[x];
      auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
      line[x] = qRgb(clamp(qRed(c) + d), clamp(qGreen(c) + d), clamp(qBlue(c) + d));
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return MakeThumbnail(reinterpret_cast<const std::uint8_t*>(png.constData()),
                       static_cast<std::size_t>(png.size()))
      .value_or("");
}

void Generate(CatalogDatabase& db, int rows) {
  std::mt19937 rng(2026);
  // A large cache keeps the index's merges in memory while a million rows go in.
  db.execute("PRAGMA cache_size = -524288;");
  Words words(rng);
  std::vector<std::string> thumbs;
  for (int i = 0; i < 48; ++i) thumbs.push_back(CoverThumbnail(rng, i));
  GenerateBooks(db, rows, [&](int i) {
    // One book in twenty has no cover and shows the placeholder.
    const std::string& thumb = rng() % 20 == 0 ? std::string() : thumbs[rng() % thumbs.size()];
    return GeneratedBookInsert(
        rng, words, i, [&] { return kTypes[rng() % std::size(kTypes)]; }, [&] { return thumb; });
  });
}

fs::path Folder() { return ScaleFolder(); }

// Whether the catalogue of this size is there, or the disk has room to make it.
bool RoomFor(int rows) {
  fs::create_directories(Folder());
  const fs::path path = ScaleCatalogue(rows);
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) > static_cast<std::uintmax_t>(rows) * 1000)
    return true;
  return rows < 300000 || fs::space(Folder(), ec).available > 40ull * 1000 * 1000 * 1000;
}

std::string CataloguePath(int rows) {
  fs::create_directories(Folder());
  const std::string path = ScaleCatalogue(rows).string();
  CatalogDatabase db(path);
  OpenGenerated(db, rows, [rows](CatalogDatabase& c) { Generate(c, rows); });
  db.close();
  return path;
}

void MemoryAndPages(benchmark::State& state) {
  Memory(state);
  // The mapped catalogue counts in RSS as file pages: the kernel may drop them at any time.
  state.counters["anon_MB"] = StatusMb("RssAnon");
  state.counters["file_MB"] = StatusMb("RssFile");
}

// The shell of one size, started once and shared by the benchmarks after start-up.
void EnsureSession(int rows) {
  static int open = 0;
  if (open == rows && TheMainWindow()) return;
  StartShell(CataloguePath(rows));
  Settle();
  // The search is measured on a catalogue whose search data is complete (a copy made by an
  // earlier version gets it afresh in the background first).
  if (CatalogDatabase* db = Shell().db()) quillery::WaitForDerivedData(*db, 3600 * 1000);
  open = rows;
}

// Drops the catalogue's cached pages (and its log's), as after a reboot. Dirty pages cannot be
// dropped, so each file is synced first.
void DropFromPageCache(const std::string& path) {
  for (const std::string& p : {path, path + "-wal"}) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void BM_StartUp(benchmark::State& state, int rows) {
  const std::string path = CataloguePath(rows);
  for (auto _ : state) {
    StartShell(path);
    SettleUntimed(state);
  }
  MemoryAndPages(state);
}

// The same from a catalogue the page cache has not seen (as after a reboot): the file's cached
// pages are dropped before each start.
void BM_StartUpCold(benchmark::State& state, int rows) {
  const std::string path = CataloguePath(rows);
  for (auto _ : state) {
    state.PauseTiming();
    ResetShell();
    DropFromPageCache(path);
    state.ResumeTiming();
    StartShell(path);
    SettleUntimed(state);
  }
  MemoryAndPages(state);
}

// Closing the catalogue as the program's end does (commit, checkpoint, statistics), on a file
// just opened; cold: the file's cached pages dropped after the opening.
void BM_Close(benchmark::State& state, int rows, bool cold) {
  const std::string path = CataloguePath(rows);
  ResetShell();
  for (auto _ : state) {
    state.PauseTiming();
    CatalogDatabase db(path);
    db.open();
    if (cold) DropFromPageCache(path);
    state.ResumeTiming();
    db.close();
  }
}

void BM_Rebuild(benchmark::State& state, int rows) {
  EnsureSession(rows);
  TimeDrawn(state, [] { RebuildMainWindow(); });
  MemoryAndPages(state);
}

// The next page, its covers warmed while the user looked at the previous one.
void BM_PageNext(benchmark::State& state, int rows) {
  EnsureSession(rows);
  FirstPage();
  Settle();
  TimeDrawn(state, [] { NextPage(); });
  MemoryAndPages(state);
}

// A jump with the pager to a page far away: every cover fetched and decoded.
void BM_PageJump(benchmark::State& state, int rows) {
  EnsureSession(rows);
  std::mt19937 rng(7);
  TimeDrawn(state, [&rng] {
    const int page = static_cast<int>(rng() % static_cast<unsigned>(Browse().pageCount));
    TheMainWindow()->pager()->setValue(page);
  });
  MemoryAndPages(state);
}

void BM_Keystroke(benchmark::State& state, int rows, const char* text) {
  EnsureSession(rows);
  TimeShownChange(state, "found",
                  [text] { RunSearch(Browse(), Catalogue(), QString::fromUtf8(text)); });
  MemoryAndPages(state);
}

void BM_TypeFilter(benchmark::State& state, int rows, int segment) {
  EnsureSession(rows);
  TimeTypeFilter(state, segment);
  MemoryAndPages(state);
}

void BM_Export(benchmark::State& state, int rows, ExportFormat format) {
  EnsureSession(rows);
  const std::string out =
      (Folder() / (format == ExportFormat::Csv ? "out.csv" : "out.json")).string();
  for (auto _ : state) {
    ExportResult r = ExportCatalog(*Shell().db(), out, format);
    benchmark::DoNotOptimize(r);
  }
  std::error_code ec;
  state.counters["out_MB"] = static_cast<double>(fs::file_size(out, ec)) / 1e6;
  fs::remove(out, ec);
  MemoryAndPages(state);
}

void BM_Analytics(benchmark::State& state, int rows) {
  EnsureSession(rows);
  for (auto _ : state) {
    for (AnalyticsTab tab : kAnalyticsTabs)
      benchmark::DoNotOptimize(LoadAnalyticsRows(*Shell().db(), tab));
  }
  MemoryAndPages(state);
}

// The keystrokes: a rare word (about 1 row in 300), a rare word with a surname, a surname
// (1 row in 18), two common words, and a word in nearly every row.
// From a rare word to texts of one and two characters, which the trigram index cannot narrow,
// and the wildcard that matches every book.
// Then pairs of common letters that rarely meet (a few rows in a thousand hold each), and texts
// that match nothing, which must be ruled out for every book.
const char* const kTexts[] = {"pranuwen", "fequidan herbert",
                              "herbert",  "secret garden",
                              "the",      "of",
                              "t",        "19",
                              "%",        "yu",
                              "zz",       "qx",
                              "o'",       "secret g",
                              "xq",       "zzxq",
                              "kalo zzq"};

void Register(int rows) {
  const std::string n = "/" + std::to_string(rows);
  RegisterMs("BM_StartUp" + n, 1, BM_StartUp, rows);
  RegisterMs("BM_StartUpCold" + n, 1, BM_StartUpCold, rows);
  RegisterMs("BM_Close" + n, 1, BM_Close, rows, false);
  RegisterMs("BM_CloseCold" + n, 1, BM_Close, rows, true);
  RegisterMs("BM_Rebuild" + n, 1, BM_Rebuild, rows);
  RegisterMs("BM_PageNext" + n, 5, BM_PageNext, rows);
  RegisterMs("BM_PageJump" + n, 5, BM_PageJump, rows);
  for (const char* t : kTexts) RegisterMs("BM_Keystroke" + n + "/" + t, 1, BM_Keystroke, rows, t);
  RegisterMs("BM_TypeFilter" + n + "/" + TypeCodeForSegment(5), 1, BM_TypeFilter, rows, 5);
  RegisterMs("BM_ExportCsv" + n, 1, BM_Export, rows, ExportFormat::Csv);
  RegisterMs("BM_ExportJson" + n, 1, BM_Export, rows, ExportFormat::Json);
  RegisterMs("BM_Analytics" + n, 1, BM_Analytics, rows);
}

}  // namespace

int main(int argc, char** argv) {
  // Settings and catalogue paths of the app resolve under HOME: a temporary one.
  const std::string home = TemporaryHome("qy-bench-home-XXXXXX");
  if (home.empty()) return 1;
  QApplication app(argc, argv);
  NameApplication();

  // The sizes: 10,000 and 100,000 books unless QUILLERY_BENCH_SIZES lists others
  // ("10000,100000,300000,1000000"). A size whose file is not there yet is generated only when
  // the disk keeps 40 GB free beside it (a million books are large: bench/README.md).
  const std::vector<int> sizes = BenchSizes();
  // --generate: only make the catalogues of the sizes (for a run in the background).
  if (argc > 1 && std::string(argv[1]) == "--generate") {
    for (int rows : sizes) {
      if (!RoomFor(rows)) {
        std::fprintf(stderr, "skipped %d books: under 40 GB free in %s\n", rows, Folder().c_str());
        continue;
      }
      std::printf("%s\n", CataloguePath(rows).c_str());
    }
    return 0;
  }
  for (int rows : sizes) {
    if (RoomFor(rows)) {
      Register(rows);
    } else {
      std::fprintf(stderr, "skipped %d books: under 40 GB free in %s\n", rows, Folder().c_str());
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ResetShell();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
