// SPDX-License-Identifier: GPL-3.0-or-later
// The whole-catalogue jobs on the large generated catalogues (see app_scale_bench.cpp, which
// makes them in $TMPDIR/quillery-bench-scale/): CSV and JSON export, backup, the statistics and
// the emptying, each timed and with the process's peak resident memory above what it held
// before the job (the kernel's high-water mark is reset before each one). Everything runs on a
// copy of the shared catalogue, deleted at the end, so they are never changed.
//
// "before" rows are the exports' former path, kept here: the plain export statement stepped on
// the catalogue's own connection (its sort holds every row).
//
//   bench_jobs_scale [SIZE ...]     (default: 10000 100000 300000 1000000; missing ones skipped)
//   bench_jobs_scale --job JOB FILE (one job on FILE itself: csv, json, csv-before, json-before,
//                                    backup, analytics, emptying)
//
// The jobs that only read (csv, json, analytics) open FILE for reading only, so they may run on a
// catalogue that must not change; the others open it to be written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/generated_catalogue.h"
#include "catalog/catalog_database.h"
#include "import/usable_cpus.h"
#include "reports/catalog_analytics.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "reports/job_progress.h"
#include "reports/output_file.h"

namespace fs = std::filesystem;
using namespace quillery;

namespace {

fs::path Folder() { return quillery_bench::TempFolder(); }

using quillery_bench::StatusMb;

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Measure(const std::string& what, const std::function<bool()>& job) {
  ResetPeak();
  const double before = StatusMb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const bool ok = job();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = StatusMb("VmHWM");
  std::printf("  %-28s %8.2f s   peak +%7.1f MB   (rss before %.1f MB)%s\n", what.c_str(), seconds,
              peak - before, before, ok ? "" : "   FAILED");
  std::fflush(stdout);
}

// The former export: the plain statement on the catalogue's connection.
bool PlainExport(CatalogDatabase& db, const std::string& path, ExportFormat format) {
  if (!db.query(kExportQuery)) return false;
  OutputFile file;
  if (!file.Open(db.path(), path, kExportTempPrefix)) return false;
  bool first = true;
  std::string head = kByteOrderMark;
  head += format == ExportFormat::Csv ? std::string(kCsvHeader) + "\n" : std::string("[\n");
  file.Write(head);
  while (db.nextRow()) {
    if (format == ExportFormat::Csv) {
      file.Write(CsvLine(ReadExportRow(db)));
    } else {
      if (!first) file.Write(",\n");
      first = false;
      file.Write(JsonRecord(ReadExportRow(db)) + "\n");
    }
  }
  if (format == ExportFormat::Json) file.Write("]\n");
  db.finishQuery();
  return file.Commit();
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::istreambuf_iterator<char> xi(x), yi(y), end;
  return std::equal(xi, end, yi, end);
}

}  // namespace

// One job in a process of its own, so that what an earlier job left in the heap does not hide
// what this one needs.
int RunJob(const std::string& job, const std::string& copy) {
  // As the app sets it; QUILLERY_SORT_HELPERS=1 gives the reader no sort helper, as before.
  CatalogueReader::SortHelpers() = std::min(UsableCpus(), 2);
  if (const char* helpers = std::getenv("QUILLERY_SORT_HELPERS"))
    CatalogueReader::SortHelpers() = std::max(1, std::atoi(helpers));
  const bool reads = job == "csv" || job == "json" || job == "analytics";
  CatalogDatabase db(copy);
  if (!db.open(reads ? OpenMode::ReadOnly : OpenMode::ReadWrite)) {
    std::printf("  cannot open: %s\n", db.lastError().c_str());
    return 1;
  }
  // Beside the file, or in QUILLERY_BENCH_OUT (a folder) when the file's own may not be written.
  const char* outFolder = std::getenv("QUILLERY_BENCH_OUT");
  const std::string out =
      ((outFolder && *outFolder ? fs::path(outFolder) : fs::path(copy).parent_path()) / "out")
          .string();
  const ExportFormat format = job.rfind("json", 0) == 0 ? ExportFormat::Json : ExportFormat::Csv;
  const std::string kind = format == ExportFormat::Json ? "JSON" : "CSV";
  const std::string ending = format == ExportFormat::Json ? ".json" : ".csv";
  if (job == "csv-before" || job == "json-before") {
    Measure("export " + kind + " (before)",
            [&] { return PlainExport(db, out + "-before" + ending, format); });
  } else if (job == "csv" || job == "json") {
    Measure("export " + kind,
            [&] { return ExportCatalog(db, out + ending, format).status == ExportStatus::Ok; });
  } else if (job == "backup") {
    Measure("backup", [&] {
      JobProgress progress;  // in steps, as the window runs it
      return BackupCatalogTo(db, out + ".db", nullptr, &progress);
    });
    fs::remove(out + ".db");
  } else if (job == "analytics") {
    Measure("analytics (5 tabs)", [&] { return !LoadAllAnalyticsRows(db).empty(); });
  } else if (job == "emptying") {
    Measure("emptying", [&] { return ClearCatalogRows(db); });
  }
  db.close();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--job") return RunJob(argv[2], argv[3]);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 300000, 1000000};
  for (const int rows : sizes) {
    const fs::path shared = quillery_bench::ScaleCatalogue(rows);
    const std::string wal = shared.string() + "-wal";
    if (!fs::exists(shared) || (fs::exists(wal) && fs::file_size(wal) > 0)) {
      std::printf("%d: no finished catalogue at %s, skipped\n", rows, shared.c_str());
      continue;
    }
    const fs::path work = Folder() / ("qy-jobs-" + std::to_string(rows));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string copy = (work / "catalogue.db").string();
    fs::copy_file(shared, copy);
    std::printf("%d books (%.0f MB file)\n", rows, fs::file_size(copy) / 1048576.0);
    std::fflush(stdout);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto run = [&](const char* job) {
      const std::string command = "'" + self + "' --job " + job + " '" + copy + "'";
      return std::system(command.c_str()) == 0;
    };
    const std::string out = (work / "out").string();
    for (const char* format : {"csv", "json"}) {
      run((std::string(format) + "-before").c_str());
      run(format);
      const std::string ext = std::string(".") + format;
      std::printf("  %s bytes identical: %s\n", format,
                  SameFile(out + ext, out + "-before" + ext) ? "yes" : "NO");
      fs::remove(out + ext);
      fs::remove(out + "-before" + ext);
    }
    run("backup");
    run("analytics");
    run("emptying");
    fs::remove_all(work);
  }
  return 0;
}
