// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/shell_state.h"

#include "app/book_files_ui.h"
#include "app/build_window.h"
#include "app/dispatch.h"
#include "app/import_session.h"
#include "app/main_window.h"
#include "browse/ui/browse_state.h"
#include "reports/ui/update_checker.h"

namespace quillery {

namespace {

std::unique_ptr<ImportSession>& ImportInstance() {
  static std::unique_ptr<ImportSession> session;
  return session;
}

std::unique_ptr<BrowseState>& BrowseInstance() {
  static std::unique_ptr<BrowseState> state;
  return state;
}

// The parts go in the order they depend on each other: the window first, then the import and
// the check of the book files (their workers use the connection and post to the dispatcher) and the
// update check (its thread posts to the dispatcher), the grid, and the context last.
void ReleaseParts() {
  if (QMainWindow* w = Shell().mainWindow) delete w;
  ImportInstance().reset();
  StopBookFileCheck();
  StopUpdateCheck();
  // Its search worker ends with it, before the connection it reads closes.
  BrowseInstance().reset();
}

}  // namespace

MainWindow* TheMainWindow() { return qobject_cast<MainWindow*>(Shell().mainWindow.data()); }

ImportSession& Import() {
  auto& session = ImportInstance();
  if (!session) session = std::make_unique<ImportSession>();
  return *session;
}

BrowseState& Browse() {
  auto& state = BrowseInstance();
  if (!state) state = std::make_unique<BrowseState>();
  return *state;
}

CatalogDatabase* Catalogue() { return Shell().db(); }

void InstallShellHooks() {
  ShellHooks& hooks = Hooks();
  hooks.dispatchEvent = DispatchShellEvent;
  hooks.rebuildMainWindow = RebuildMainWindow;
  hooks.updateMenuItems = UpdateCatalogMenuItems;
  hooks.coverClicked = OnCoverClicked;
}

void ReleaseShell() {
  ReleaseParts();
  ReplaceShellState(false);
}

void ResetShell() {
  ReleaseParts();
  ReplaceShellState(true);
  InstallShellHooks();
}

}  // namespace quillery
