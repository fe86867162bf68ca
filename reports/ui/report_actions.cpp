// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/ui/report_actions.h"

#include <QLocale>
#include <ctime>

#include "catalog/catalog_database.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "toolkit/catalogue_wait.h"
#include "toolkit/shell_context.h"
#include "text/date.h"

namespace quillery {

namespace {

std::string DateStamp() {
  return ExportDateStamp(QLocale::system().name().toStdString(), LocalNow());
}

void Export(ExportFormat format) {
  ShellState& s = Shell();
  const bool csv = format == ExportFormat::Csv;
  const std::string chosen = s.fileDialogs->SaveFile(
      csv ? "Export Book Catalog as CSV" : "Export Book Catalog as JSON",
      SuggestedExportName(format, DateStamp()),
      csv ? "CSV Files|*.csv|All Files|*.*" : "JSON Files|*.json|All Files|*.*");
  if (chosen.empty()) return;
  CatalogDatabase* db = s.db();
  if (!db) {
    ShowErrorBox("Database is not open.\n");
    return;
  }
  const ExportResult result = ExportCatalog(*db, chosen, format);
  if (result.status != ExportStatus::Ok) {
    ShowErrorBox(result.message);
    return;
  }
  ShowInformationBox(kExportCompleteTitle, ExportCompleteText(format, result.path));
}

}  // namespace

void ExportCsv() { Export(ExportFormat::Csv); }

void ExportJson() { Export(ExportFormat::Json); }

void BackupCatalog() {
  ShellState& s = Shell();
  const std::string chosen = s.fileDialogs->SaveFile("Backup the Quillery Database",
                                                     SuggestedBackupName(DateStamp()),
                                                     "SQLite Database|*.db|All Files|*.*");
  if (chosen.empty()) return;
  std::string failure = BackupFailureText(chosen);
  const bool copied = s.db() && BackupCatalogTo(*s.db(), chosen, &failure);
  BringToFront();
  if (copied) {
    s.sounds->PlayNotice();
    ShowInformationBox(kBackupSuccessTitle, BackupSuccessText(chosen));
  } else {
    s.sounds->PlayAlert();
    ShowErrorBox(failure);
  }
}

void ClearCatalog() {
  ShellState& s = Shell();
  BringToFront();
  s.sounds->PlayNotice();
  if (!AskConfirmation(kClearQuestion, MessageKind::DestructiveConfirmation)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    s.dropPending = false;
  }
  if (CatalogDatabase* db = s.db()) {
    WriteFailure failure;
    if (WriteWhenFree(*db, [&](WriteFailure& f) { return ClearCatalogRows(*db, &f); },
                      failure) != WaitedWrite::Done) {
      ShowErrorBox(ClearFailureText(failure.message));
    }
  }
  // One build: the rebuild draws the grid itself, emptied or as the table still stands.
  RequestMainWindowRebuild();
}

}  // namespace quillery
