#pragma once
// The File and Housekeeping menu actions that live with the reports. All run on the main
// thread and reach the catalogue, the main window and the services through Shell()
// (app/shell_state.h).
namespace quillery {

void ExportCsv();        // menu item 103
void ExportJson();       // menu item 104
void BackupCatalog();    // menu item 105
void ShowAnalytics();    // menu item 106 and Ctrl+I
void ClearCatalog();     // menu item 108
void CheckForUpdates();  // menu item 109
// The answers of the update check, run for the internal events UpdateAvailable (68557) and
// UpToDate (68558) that CheckForUpdates posts with PostShellEvent.
void AnnounceNewVersion();
void AnnounceUpToDate();

}  // namespace quillery
