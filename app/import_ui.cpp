#include <QDialog>
#include <QLabel>
#include <QProgressBar>

#include "app/import_session.h"
#include "app/main_window.h"
#include "app/shell_actions.h"
#include "app/shell_state.h"

namespace quillery {

ImportSession::~ImportSession() { delete window.data(); }

void OnFilesDropped(const QStringList& paths) {
  ShellState& s = Shell();
  if (paths.isEmpty() || s.dropPending) return;
  s.dropPending = true;
  s.pendingBatch = paths.join('\n').toStdString();
  PostShellEvent(kImportRequested);
}

bool ImportRunning() { return false; }

void StartPendingImport() { Shell().dropPending = false; }

void OnImportProgress(std::int64_t total, std::int64_t done) {
  ImportSession& session = *Shell().import;
  if (!session.bar) return;
  session.bar->setValue(static_cast<int>(done));
  if (session.status)
    session.status->setText(QString("Imported %1 of %2 Books").arg(done).arg(total));
}

void OnImportFinished() {}

void StopImport() {}

}  // namespace quillery
