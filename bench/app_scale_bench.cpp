// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop app on large catalogues: start-up to the first page drawn, a rebuild, page moves,
// search keystrokes, a type filter, the exports, the analytics queries and resident memory.
//
// Rows are inserted directly with realistic texts and real JPEG thumbnails (made from drawn
// covers by MakeThumbnail, 5 to 8 KB of Base64 each). The catalogues are generated once into
// $TMPDIR/quillery-bench-scale/ and reused by later runs (delete the folder to regenerate).
// Runs on Qt's offscreen platform with HOME pointed at a temporary folder, so the user's own
// catalogue and settings are never touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QScrollBar>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/build_window.h"
#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "bench/catalog_text.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "imaging/thumbnails.h"
#include "reports/catalog_analytics.h"
#include "reports/catalog_export.h"
#include "tests/support/scripted_services.h"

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

long long Count(CatalogDatabase& db, const std::string& sql) {
  long long n = -1;
  if (db.query(sql) && db.nextRow()) n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

void Generate(CatalogDatabase& db, int rows) {
  std::mt19937 rng(2026);
  // A large cache keeps the index's merges in memory while a million rows go in.
  db.execute("PRAGMA cache_size = -524288;");
  Words words(rng);
  std::vector<std::string> thumbs;
  for (int i = 0; i < 48; ++i) thumbs.push_back(CoverThumbnail(rng, i));
  db.execute("BEGIN;");
  for (int i = 0; i < rows; ++i) {
    const std::string author =
        std::string(kFirst[rng() % std::size(kFirst)]) + " " + kLast[rng() % std::size(kLast)];
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 1900 + static_cast<int>(rng() % 125),
                  1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    char isbn[16];
    std::snprintf(isbn, sizeof isbn, "978%010u", static_cast<unsigned>(rng() % 1000000000u));
    // One book in twenty has no cover and shows the placeholder.
    const std::string& thumb = rng() % 20 == 0 ? std::string() : thumbs[rng() % thumbs.size()];
    const std::string sql =
        "INSERT INTO books (type, title, author, publisher, description, isbn, date, "
        "creation_date, modification_date, cost, currency, imageData, rights, language, "
        "copyright, genre, tags, identifier, rating) VALUES (" +
        SqlQuote(kTypes[rng() % std::size(kTypes)]) + ", " +
        SqlQuote(words.Text(2 + static_cast<int>(rng() % 4)) + " " + std::to_string(i)) + ", " +
        SqlQuote(author) + ", " + SqlQuote(words.Text(2)) + ", " +
        SqlQuote(words.Text(60 + static_cast<int>(rng() % 100))) + ", " + SqlQuote(isbn) + ", " +
        SqlQuote(date) + ", '2026-01-01 10:00:00', '2026-01-01 10:00:00', 9.99, 'USD', " +
        SqlQuote(thumb) + ", 'All rights reserved', " +
        SqlQuote(kLanguages[rng() % std::size(kLanguages)]) + ", " + SqlQuote(author) + ", " +
        SqlQuote(kGenres[rng() % std::size(kGenres)]) + ", " +
        SqlQuote(rng() % 10 == 0 ? words.Text(2) : "") + ", " +
        SqlQuote("urn:uuid:" + std::to_string(rng()) + "-" + std::to_string(i)) + ", " +
        std::to_string(rng() % 6) + ");";
    db.execute(sql);
    if (i % 5000 == 4999) {
      db.execute("COMMIT;");
      db.execute("BEGIN;");
      if (i % 50000 == 49999) std::fprintf(stderr, "generated %d of %d books\n", i + 1, rows);
    }
  }
  db.execute("COMMIT;");
  db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
}

fs::path Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "quillery-bench-scale";
}

// Whether the catalogue of this size is there, or the disk has room to make it.
bool RoomFor(int rows) {
  fs::create_directories(Folder());
  const fs::path path = Folder() / ("catalogue-" + std::to_string(rows) + ".db");
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) > static_cast<std::uintmax_t>(rows) * 1000)
    return true;
  return rows < 300000 || fs::space(Folder(), ec).available > 40ull * 1000 * 1000 * 1000;
}

std::string CataloguePath(int rows) {
  fs::create_directories(Folder());
  const std::string path = (Folder() / ("catalogue-" + std::to_string(rows) + ".db")).string();
  CatalogDatabase db(path);
  db.open();
  if (Count(db, "SELECT COUNT(*) FROM books;") != rows) {
    db.execute("DELETE FROM books;");
    Generate(db, rows);
  }
  db.close();
  return path;
}

double StatusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
  }
  return 0;
}

void Memory(benchmark::State& state) {
  state.counters["RSS_MB"] = StatusMb("VmRSS");
  state.counters["HWM_MB"] = StatusMb("VmHWM");
  // The mapped catalogue counts in RSS as file pages: the kernel may drop them at any time.
  state.counters["anon_MB"] = StatusMb("RssAnon");
  state.counters["file_MB"] = StatusMb("RssFile");
}

// Runs the posted events and timers (the warming of the neighbouring pages among them).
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

// A fresh shell with quiet services on the catalogue file, opened and built as start-up does
// (the welcome box aside).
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
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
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
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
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
  for (auto _ : state) {
    RebuildMainWindow();
    Draw();
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
}

// The next page, its covers warmed while the user looked at the previous one.
void BM_PageNext(benchmark::State& state, int rows) {
  EnsureSession(rows);
  FirstPage();
  Settle();
  for (auto _ : state) {
    NextPage();
    Draw();
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
}

// A jump with the pager to a page far away: every cover fetched and decoded.
void BM_PageJump(benchmark::State& state, int rows) {
  EnsureSession(rows);
  std::mt19937 rng(7);
  for (auto _ : state) {
    const int page = static_cast<int>(rng() % static_cast<unsigned>(Browse().pageCount));
    TheMainWindow()->pager()->setValue(page);
    Draw();
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
}

void BM_Keystroke(benchmark::State& state, int rows, const char* text) {
  EnsureSession(rows);
  for (auto _ : state) {
    RunSearch(QString::fromUtf8(text));
    Draw();
    state.PauseTiming();
    state.SetLabel(std::to_string(ShownCount()) + " found");
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
}

void BM_TypeFilter(benchmark::State& state, int rows, int segment) {
  EnsureSession(rows);
  for (auto _ : state) {
    ShowType(segment);
    Draw();
    state.PauseTiming();
    state.SetLabel(std::to_string(ShownCount()) + " shown");
    Settle();
    state.ResumeTiming();
  }
  Memory(state);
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
  Memory(state);
}

void BM_Analytics(benchmark::State& state, int rows) {
  EnsureSession(rows);
  for (auto _ : state) {
    for (AnalyticsTab tab : kAnalyticsTabs)
      benchmark::DoNotOptimize(LoadAnalyticsRows(*Shell().db(), tab));
  }
  Memory(state);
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
  auto ms = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Unit(benchmark::kMillisecond)->Iterations(iterations);
  };
  ms(benchmark::RegisterBenchmark(("BM_StartUp" + n).c_str(), BM_StartUp, rows), 1);
  ms(benchmark::RegisterBenchmark(("BM_StartUpCold" + n).c_str(), BM_StartUpCold, rows), 1);
  ms(benchmark::RegisterBenchmark(("BM_Close" + n).c_str(), BM_Close, rows, false), 1);
  ms(benchmark::RegisterBenchmark(("BM_CloseCold" + n).c_str(), BM_Close, rows, true), 1);
  ms(benchmark::RegisterBenchmark(("BM_Rebuild" + n).c_str(), BM_Rebuild, rows), 1);
  ms(benchmark::RegisterBenchmark(("BM_PageNext" + n).c_str(), BM_PageNext, rows), 5);
  ms(benchmark::RegisterBenchmark(("BM_PageJump" + n).c_str(), BM_PageJump, rows), 5);
  for (const char* t : kTexts) {
    ms(benchmark::RegisterBenchmark(("BM_Keystroke" + n + "/" + t).c_str(), BM_Keystroke, rows, t),
       1);
  }
  ms(benchmark::RegisterBenchmark(("BM_TypeFilter" + n + "/" + TypeCodeForSegment(5)).c_str(),
                                  BM_TypeFilter, rows, 5),
     1);
  ms(benchmark::RegisterBenchmark(("BM_ExportCsv" + n).c_str(), BM_Export, rows, ExportFormat::Csv),
     1);
  ms(benchmark::RegisterBenchmark(("BM_ExportJson" + n).c_str(), BM_Export, rows,
                                  ExportFormat::Json),
     1);
  ms(benchmark::RegisterBenchmark(("BM_Analytics" + n).c_str(), BM_Analytics, rows), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Settings and catalogue paths of the app resolve under HOME: a temporary one.
  std::string home = (fs::temp_directory_path() / "qy-bench-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quillery");
  QApplication::setOrganizationName("vel");

  // The sizes: 10,000 and 100,000 books unless QUILLERY_BENCH_SIZES lists others
  // ("10000,100000,300000,1000000"). A size whose file is not there yet is generated only when
  // the disk keeps 40 GB free beside it (a million books are large: bench/README.md).
  std::vector<int> sizes;
  const char* listed = std::getenv("QUILLERY_BENCH_SIZES");
  for (std::string rest = listed && *listed ? listed : "10000,100000"; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const int rows = std::atoi(rest.substr(0, comma).c_str());
    if (rows > 0) sizes.push_back(rows);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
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
