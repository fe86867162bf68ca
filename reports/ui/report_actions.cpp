// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/ui/report_actions.h"

#include <QLocale>
#include <ctime>

#include "catalog/catalog_database.h"
#include "reports/catalog_export.h"
#include "reports/catalog_maintenance.h"
#include "reports/ui/report_job.h"
#include "text/date.h"
#include "toolkit/catalogue_wait.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

std::string DateStamp() {
  return ExportDateStamp(QLocale::system().name().toStdString(), LocalNow());
}

// Asks for the name first, so even without a database the dialog appears before the error box.
void Export(CatalogDatabase* db, ExportFormat format) {
  ShellState& s = Shell();
  const bool csv = format == ExportFormat::Csv;
  const std::string chosen = s.fileDialogs->SaveFile(
      csv ? "Export Book Catalog as CSV" : "Export Book Catalog as JSON",
      SuggestedExportName(format, DateStamp()),
      csv ? "CSV Files|*.csv|All Files|*.*" : "JSON Files|*.json|All Files|*.*");
  if (chosen.empty()) return;
  if (!db) {
    ShowErrorBox("Database is not open.\n");
    return;
  }
  JobProgress progress;
  ExportResult result;
  const JobWindowText text{csv ? "Exporting Books as CSV" : "Exporting Books as JSON",
                           "Exporting %1 book(s)...", "Exported %1 of %2 Books"};
  // RunReportJob joins the worker before it returns, so the locals captured by reference outlive
  // it and result needs no lock afterwards. False means the job was not started or the app is
  // ending, and then nothing is shown.
  if (!RunReportJob(text, progress,
                    [&] { result = ExportCatalog(*db, chosen, format, &progress); }))
    return;
  // A cancelled export ends silently; only a real failure brings up its message.
  if (result.status == ExportStatus::Cancelled) return;
  if (result.status != ExportStatus::Ok) {
    ShowErrorBox(result.message);
    return;
  }
  ShowInformationBox(kExportCompleteTitle, ExportCompleteText(format, result.path));
}

}  // namespace

void ExportCsv(CatalogDatabase* db) { Export(db, ExportFormat::Csv); }

void ExportJson(CatalogDatabase* db) { Export(db, ExportFormat::Json); }

void BackupCatalog(CatalogDatabase* db) {
  ShellState& s = Shell();
  const std::string chosen =
      s.fileDialogs->SaveFile("Backup the Quillery Database", SuggestedBackupName(DateStamp()),
                              "SQLite Database|*.db|All Files|*.*");
  if (chosen.empty()) return;
  // Filled in beforehand so that the error box has a text even when db is null and no copy is
  // tried; the backup gets a pointer to it and can put its own reason there.
  std::string failure = BackupFailureText(chosen);
  bool copied = false;
  if (db) {
    JobProgress progress;
    const JobWindowText text{"Backing Up the Catalogue", "Copying the catalogue...",
                             "Copied %1 of %2 pages"};
    if (!RunReportJob(text, progress,
                      [&] { copied = BackupCatalogTo(*db, chosen, &failure, &progress); }))
      return;
  }
  BringToFront();
  if (copied) {
    s.sounds->PlayNotice();
    ShowInformationBox(kBackupSuccessTitle, BackupSuccessText(chosen));
  } else {
    s.sounds->PlayAlert();
    ShowErrorBox(failure);
  }
}

void ClearCatalog(CatalogDatabase* db) {
  ShellState& s = Shell();
  BringToFront();
  s.sounds->PlayNotice();
  if (!AskConfirmation(kClearQuestion, MessageKind::DestructiveConfirmation)) return;
  {
    // The flag shares its lock with other code, so it is cleared under it. The inner block
    // releases the lock before the long deletion starts, and the flag is cleared even when db is
    // null.
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    s.dropPending = false;
  }
  if (db) {
    WriteFailure failure;
    // Each try runs on a thread of its own: deleting and compacting a large catalogue takes
    // seconds. The app cannot quit in the middle of it (its close waits for the end), so the
    // catalogue is emptied whole or not at all.
    const JobWindowText text{"Emptying the Catalogue", "Deleting every book...", ""};
    // ok starts as false and RunReportJob's own result is not looked at, so a job that could not
    // start counts as a failed try. Each try gets a new JobProgress.
    const auto onWorker = [&](const std::function<bool()>& attempt) {
      JobProgress progress;
      bool ok = false;
      RunReportJob(text, progress, [&] { ok = attempt(); });
      return ok;
    };
    const WaitedWrite written = WriteWhenFree(
        *db, [&](WriteFailure& f) { return ClearCatalogRows(*db, &f); }, failure, onWorker);
    // The job runs an event loop, so the app may have begun to end meanwhile; then neither an
    // error box nor a rebuild is wanted.
    if (s.shutDown) return;
    if (written != WaitedWrite::Done) ShowErrorBox(ClearFailureText(failure.message));
  }
  // One build: the rebuild draws the grid itself, emptied or as the table still stands.
  RequestMainWindowRebuild();
}

}  // namespace quillery
