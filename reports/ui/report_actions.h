// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The File menu actions that live with the reports: the two exports, the backup and the
// clearing of the catalogue. All run on the main thread, on the catalogue connection their
// caller hands them (null when none is open).
namespace quillery {

class CatalogDatabase;

void ExportCsv(CatalogDatabase* db);      // menu item 103
void ExportJson(CatalogDatabase* db);     // menu item 104
void BackupCatalog(CatalogDatabase* db);  // menu item 105
void ClearCatalog(CatalogDatabase* db);   // menu item 108

}  // namespace quillery
