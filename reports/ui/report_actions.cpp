#include "reports/ui/report_actions.h"

namespace quillery {

// Not built yet: these menu items do nothing for now.
void ExportCsv() {}
void ExportJson() {}
void BackupCatalog() {}
void ShowAnalytics() {}
void ClearCatalog() {}
void CheckForUpdates() {}
void AnnounceNewVersion() {}
void AnnounceUpToDate() {}

}  // namespace quillery
