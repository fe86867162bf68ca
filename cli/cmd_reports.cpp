// SPDX-License-Identifier: GPL-3.0-or-later
// Exports, backup and statistics from the command line, over the same writers as the app.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_output.h"
#include "reports/catalog_analytics.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "text/ascii.h"

namespace quillery::cli {

namespace {

int Export(CatalogDatabase& db, const Args& args, ExportFormat format) {
  if (args.size() != 1 || args[0].empty()) return PrintUsage();
  const ExportResult result = ExportCatalog(db, args[0], format);
  if (result.status != ExportStatus::Ok) {
    std::cerr << result.message;
    return 1;
  }
  std::string text = ExportCompleteText(format, result.path);
  if (text.back() != '\n') text += '\n';
  std::cout << kExportCompleteTitle << "\n" << text;
  return 0;
}

}  // namespace

int CmdExportCsv(CatalogDatabase& db, const Args& args) { return Export(db, args, ExportFormat::Csv); }

int CmdExportJson(CatalogDatabase& db, const Args& args) {
  return Export(db, args, ExportFormat::Json);
}

int CmdBackup(CatalogDatabase& db, const Args& args) {
  if (args.size() != 1 || args[0].empty()) return PrintUsage();
  std::string failure;
  if (!BackupCatalogTo(db, args[0], &failure)) {
    if (failure.back() != '\n') failure += '\n';
    std::cerr << failure;
    return 1;
  }
  std::cout << BackupSuccessText(args[0]);
  return 0;
}

int CmdStats(CatalogDatabase& db, const Args& args) {
  const bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return PrintUsage();
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (AnalyticsTab tab : kAnalyticsTabs) {
    const AnalyticsTabLayout& layout = AnalyticsTabInfo(tab);
    const std::vector<AnalyticsRow> rows = LoadAnalyticsRows(db, tab);
    if (json) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const AnalyticsRow& row : rows) {
        nlohmann::ordered_json item;
        for (std::size_t c = 0; c < row.size(); ++c) {
          const std::string key = AsciiLower(layout.columns[c].title);
          // Counts and ratings are numbers; names and shares stay as shown.
          if (key == "count" || key == "rating") {
            item[key] = std::stoll(row[c]);
          } else {
            item[key] = row[c];
          }
        }
        list.push_back(std::move(item));
      }
      all[layout.label] = std::move(list);
      continue;
    }
    std::cout << layout.label << "\n";
    std::cout << layout.columns[0].title << "\t" << layout.columns[1].title << "\t"
              << layout.columns[2].title << "\n";
    for (const AnalyticsRow& row : rows) std::cout << row[0] << "\t" << row[1] << "\t" << row[2] << "\n";
    std::cout << "\n";
  }
  if (json) {
    std::cout << DumpJson(all) << "\n";
  }
  return 0;
}

}  // namespace quillery::cli
