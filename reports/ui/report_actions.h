// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The File menu actions that live with the reports: the two exports, the backup and the
// clearing of the catalogue. All run on the main thread.
namespace quillery {

void ExportCsv();      // menu item 103
void ExportJson();     // menu item 104
void BackupCatalog();  // menu item 105
void ClearCatalog();   // menu item 108

}  // namespace quillery
