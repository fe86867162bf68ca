// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The subcommands of quillery-cli. Each receives the open catalogue and its own arguments
// (everything after the subcommand's name) and returns the exit status; bad arguments print
// the usage text and return 2.
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"

namespace quillery::cli {

using Args = std::vector<std::string>;

int PrintUsage();  // to stderr; returns 2

int CmdInfo(CatalogDatabase& db, const Args& args);
int CmdImport(CatalogDatabase& db, const Args& args);
int CmdShow(CatalogDatabase& db, const Args& args);
int CmdList(CatalogDatabase& db, const Args& args);    // cmd_browse.cpp
int CmdSearch(CatalogDatabase& db, const Args& args);  // cmd_browse.cpp
int CmdExportCsv(CatalogDatabase& db, const Args& args);
int CmdExportJson(CatalogDatabase& db, const Args& args);
int CmdBackup(CatalogDatabase& db, const Args& args);
int CmdStats(CatalogDatabase& db, const Args& args);
int CmdDelete(CatalogDatabase& db, const Args& args);  // cmd_edit.cpp
int CmdClear(CatalogDatabase& db, const Args& args);   // cmd_edit.cpp
int CmdOpen(CatalogDatabase& db, const Args& args);    // cmd_files.cpp
int CmdCheck(CatalogDatabase& db, const Args& args);   // cmd_files.cpp
int CmdRescan(CatalogDatabase& db, const Args& args);  // cmd_files.cpp

// A time in nanoseconds since the epoch as ISO 8601, in UTC with nine decimals of the second.
std::string Iso8601(std::int64_t ns);  // cmd_show.cpp

}  // namespace quillery::cli
