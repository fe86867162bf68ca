// SPDX-License-Identifier: GPL-3.0-or-later
// Exports, backup and statistics from the command line, over the same writers as the app.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_output.h"
#include "reports/catalog_analytics.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "text/ascii.h"

namespace quillery::cli {

namespace {

// The one path argument of an export or a backup; "-" is standard output where `dash` allows.
bool OnePath(const char* command, const Args& args, bool dash, int& status) {
  // The order of the tests matters: args[0] may be read only once the list is known not to be
  // empty. A lone "-" gets past LooksLikeOption, which wants at least two characters, and so
  // reaches the `dash` test at the end.
  status = kSuccess;
  if (args.empty()) {
    status = UsageError(command, "where to? give the file's path");
  } else if (LooksLikeOption(args[0])) {
    status = UnknownOption(command, args[0]);
  } else if (args.size() > 1) {
    status = UnexpectedArgument(command, args[1]);
  } else if (args[0].empty()) {
    status = UsageError(command, "the file's path is empty");
  } else if (!dash && args[0] == "-") {
    status = UsageError(command, "a backup is written to a file: give its path, not '-'");
  }
  return status == kSuccess;
}

// The sink that ExportCatalogTo writes through. With an item size of 1, fwrite returns the bytes
// taken, so a short write gives false and an empty piece counts as written.
bool WriteStdout(std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// Shared by both export commands. The path is checked before the catalogue is opened, so a usage
// error returns its own status and touches no file.
int Export(Catalogue& catalogue, const char* command, const Args& args, ExportFormat format) {
  int status = kSuccess;
  if (!OnePath(command, args, true, status)) return status;
  CatalogDatabase* db = catalogue.open();
  if (!db) return kFailure;
  if (args[0] == "-") {
    // The file's bytes and nothing else, so that the output can be piped or redirected.
    ExportResult result = ExportCatalogTo(*db, format, WriteStdout);
    // stdout is buffered: a full disk or a closed pipe may show only at the flush, after every
    // WriteStdout call has succeeded. Turning that into FileError sends it through the same
    // reporting as a failed write.
    if (result.status == ExportStatus::Ok && std::fflush(stdout) != 0) {
      result.status = ExportStatus::FileError;
    }
    // Only an empty message is filled in, so a reason the exporter gave itself is kept.
    if (result.status == ExportStatus::FileError && result.message.empty()) {
      result.message =
          std::string("Could not write to standard output: ") + std::strerror(errno) + "\n";
    }
    if (result.status != ExportStatus::Ok) {
      std::cerr << result.message;
      return kFailure;
    }
    return kSuccess;
  }
  const ExportResult result = ExportCatalog(*db, args[0], format);
  if (result.status != ExportStatus::Ok) {
    std::cerr << result.message;
    return kFailure;
  }
  // result.path rather than args[0] is reported, because the export may have added the extension
  // to the name typed.
  std::string text = ExportCompleteText(format, result.path);
  if (text.back() != '\n') text += '\n';
  std::cout << kExportCompleteTitle << "\n" << text;
  return kSuccess;
}

}  // namespace

int CmdExportCsv(Catalogue& catalogue, const Args& args) {
  return Export(catalogue, "export-csv", args, ExportFormat::Csv);
}

int CmdExportJson(Catalogue& catalogue, const Args& args) {
  return Export(catalogue, "export-json", args, ExportFormat::Json);
}

// Passes `dash` as false, so "-" is refused here though the exports take it. The reason for a
// failed copy goes to stderr, leaving stdout for the success text alone.
int CmdBackup(Catalogue& catalogue, const Args& args) {
  int status = kSuccess;
  if (!OnePath("backup", args, false, status)) return status;
  CatalogDatabase* db = catalogue.open();
  if (!db) return kFailure;
  std::string failure;
  if (!BackupCatalogTo(*db, args[0], &failure)) {
    if (failure.back() != '\n') failure += '\n';
    std::cerr << failure;
    return kFailure;
  }
  std::cout << BackupSuccessText(args[0]);
  return kSuccess;
}

// Arguments are all checked before the catalogue is opened, and a repeated --json changes nothing.
// The text form prints each table as soon as it is loaded; the JSON form collects them all in one
// object first.
int CmdStats(Catalogue& catalogue, const Args& args) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (LooksLikeOption(a)) {
      return UnknownOption("stats", a);
    } else {
      return UnexpectedArgument("stats", a);
    }
  }
  CatalogDatabase* opened = catalogue.open();
  if (!opened) return kFailure;
  CatalogDatabase& db = *opened;
  // ordered_json keeps the order of insertion, so the tabs come out as kAnalyticsTabs lists them
  // and the fields in column order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (AnalyticsTab tab : kAnalyticsTabs) {
    const AnalyticsTabLayout& layout = AnalyticsTabInfo(tab);
    // The rows come back without an error status. If the database ends up marked as damaged,
    // Catalogue::close, which main calls after the command, turns the result into a failure.
    const std::vector<AnalyticsRow> rows = LoadAnalyticsRows(db, tab);
    if (json) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const AnalyticsRow& row : rows) {
        nlohmann::ordered_json item;
        for (std::size_t c = 0; c < row.size(); ++c) {
          const std::string key = AsciiLower(layout.columns[c].title);
          // Counts and ratings are numbers; names and shares stay as shown.
          if (key == "count" || key == "rating") {
            // stoll throws on text that does not start with a number, so cells under these two
            // titles must hold integers.
            item[key] = std::stoll(row[c]);
          } else {
            item[key] = row[c];
          }
        }
        list.push_back(std::move(item));
      }
      // A tab without rows still gets its member, as an empty array, so scripts find the same keys
      // in every catalogue.
      all[layout.label] = std::move(list);
      continue;
    }
    std::cout << layout.label << "\n";
    // The text form prints exactly three columns, so each layout and row needs at least three; the
    // JSON form above follows row.size() instead.
    std::cout << layout.columns[0].title << "\t" << layout.columns[1].title << "\t"
              << layout.columns[2].title << "\n";
    for (const AnalyticsRow& row : rows)
      std::cout << row[0] << "\t" << row[1] << "\t" << row[2] << "\n";
    std::cout << "\n";
  }
  if (json) {
    std::cout << DumpJson(all) << "\n";
  }
  return 0;
}

}  // namespace quillery::cli
