// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/dispatch.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "app/book_files_ui.h"
#include "app/import_session.h"
#include "app/import_ui.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "app/startup.h"
#include "browse/paging.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "edit/ui/edit_actions.h"
#include "reports/ui/analytics_window.h"
#include "reports/ui/report_actions.h"
#include "reports/ui/report_job.h"
#include "reports/ui/update_checker.h"

namespace quillery {

void QueueMenuItem(int number) { PostShellEvent(kMenuEvent, number, 0); }

namespace {

void MakeMainWindowKey() {
  if (QMainWindow* w = Shell().mainWindow) w->activateWindow();
}

// What each menu item and shortcut runs, and whether the main window is made key again
// afterwards (after the menu items' boxes and dialogs; not after the shortcuts, Quit or About).
// Ctrl+G, Preferences and numbers not listed do nothing.
struct MenuCommand {
  int number;
  void (*run)();
  bool thenMainWindowKey;
};

// Emptying the catalogue while a batch writes into it (or the check relinks in it) would leave
// the rest of the batch behind in an "empty" catalogue: it waits, as a second import does.
void ClearCatalogUnlessBusy() {
  if (ImportRunning()) {
    ShowImportInProgress();
  } else if (BookFileCheckRunning()) {
    ShowCheckInProgress();
  } else {
    ClearCatalog(Catalogue());
  }
}

const MenuCommand kMenuCommands[] = {
    // The About box opens on a later turn, as item 0.
    {kItemAbout, [] { QueueMenuItem(kItemAboutBox); }, false},
    {kItemQuit, Shutdown, false},
    {kItemAboutBox, ShowAbout, true},
    {kItemUserGuide, OpenUserGuide, true},
    {kItemExportCsv, [] { ExportCsv(Catalogue()); }, true},
    {kItemExportJson, [] { ExportJson(Catalogue()); }, true},
    {kItemBackup, [] { BackupCatalog(Catalogue()); }, true},
    {kItemAnalytics, [] { ShowAnalytics(Catalogue()); }, true},
    {kItemDonate, OpenDonationPage, true},
    {kItemClearCatalog, ClearCatalogUnlessBusy, true},
    {kItemCheckUpdates, CheckForUpdates, true},
    {kItemAddBooks, [] { AddBooksFromDialog(false); }, true},
    {kItemAddFolder, [] { AddBooksFromDialog(true); }, true},
    {kItemCheckBookFiles, CheckBookFilesFromMenu, true},
    {kItemRescanFolders, RescanFolders, true},
    {kShortcutAnalytics, [] { ShowAnalytics(Catalogue()); }, false},
    {kShortcutUp, PreviousPage, false},
    {kShortcutDown, NextPage, false},
    {kShortcutFirst, FirstPage, false},
    {kShortcutLast, LastPage, false},
};

}  // namespace

void DispatchMenuItem(int number) {
  if (Shell().shutDown) return;
  for (const MenuCommand& command : kMenuCommands) {
    if (command.number != number) continue;
    command.run();
    // MakeMainWindowKey looks the window up after the command has run, so a window rebuilt
    // meanwhile is the one activated.
    if (command.thenMainWindowKey) MakeMainWindowKey();
    return;
  }
}

void DispatchShellEvent(int code, std::int64_t type, std::int64_t data) {
  if (Shell().shutDown) return;
  switch (code) {
    case kMenuEvent:
      DispatchMenuItem(static_cast<int>(type));
      break;
    case kImportRequested:
      StartPendingImport();
      break;
    case kImportFinished:
      OnImportFinished();
      break;
    case kImportProgress:
      OnImportProgress(type, data);
      break;
    case kPagerRefresh:
      SyncPager(Browse());
      break;
    case kCatalogueDamaged:
      ReportCatalogueDamage();
      break;
    case kDerivedDataReady:
      if (MainWindow* w = TheMainWindow();
          w && w->searchField() && !w->searchField()->text().isEmpty())
        RunSearchLive(Browse(), Catalogue(), w->searchField()->text());
      break;
    case kUpdateAvailable:
      AnnounceNewVersion();
      MakeMainWindowKey();
      break;
    case kUpToDate:
      AnnounceUpToDate();
      MakeMainWindowKey();
      break;
    default:
      break;
  }
  UpdateCatalogMenuItems();
}

// menuItem gives null for an item not made yet, so this may run before the menus exist.
void UpdateCatalogMenuItems() {
  MainWindow* w = TheMainWindow();
  if (!w) return;
  const bool enabled = Browse().viewCount > 0;
  for (int n : {kItemAnalytics, kItemExportCsv, kItemExportJson, kItemClearCatalog, kItemBackup})
    if (QAction* a = w->menuItem(n)) a->setEnabled(enabled);
}

void QueueQuitConfirmation() {
  QMetaObject::invokeMethod(
      Shell().dispatcher, [] { QuitConfirmation(); }, Qt::QueuedConnection);
}

void QuitConfirmation() {
  if (Shell().shutDown) return;
  BringToFront();
  Shell().sounds->PlayAlert();
  if (Shell().messages->ShowMessage("Confirmation", kQuitQuestion, MessageKind::Confirmation) ==
      kAnswerYes)
    Shutdown();
}

void OnMainWindowMinimised() {
  // dropPending is set from a drop until its import starts, and during a rebuild; the covers are
  // kept then.
  if (!Shell().dropPending) ReleaseCoverCache();
}

void OnMainWindowRestored() {
  LoadCatalog(Browse(), Catalogue());
  ShowPage(Browse(), Catalogue());
}

void OnCoverClicked(std::int64_t bookId, bool rightButton) {
  // Only a book with a positive id has an editor; the deletion question is asked for any cover
  // (and does nothing for such an id once answered).
  if (bookId <= 0 && !rightButton) return;
  QMetaObject::invokeMethod(
      Shell().dispatcher,
      [bookId, rightButton] {
        if (Shell().shutDown) return;
        if (rightButton) {
          DeleteBook(Browse(), Catalogue(), bookId);
        } else {
          BringToFront();
          OpenMetadataEditor(Browse(), Catalogue(), bookId);
        }
        UpdateCatalogMenuItems();
      },
      Qt::QueuedConnection);
}

namespace {

void MoveToPage(int target) {
  BrowseState& b = Browse();
  if (target == b.pageIndex) return;
  b.pageIndex = target;
  ShowPage(b, Catalogue());
  SyncPager(b);
}

}  // namespace

void NextPage() { MoveToPage(NextPageTarget(Browse().pageIndex, Browse().pageCount)); }

void PreviousPage() { MoveToPage(PreviousPageTarget(Browse().pageIndex, Browse().pageCount)); }

void FirstPage() { MoveToPage(FirstPageTarget(Browse().pageIndex, Browse().pageCount)); }

void LastPage() { MoveToPage(LastPageTarget(Browse().pageIndex, Browse().pageCount)); }

void WheelStep(double deltaY, std::int64_t now) {
  ShellState& s = Shell();
  if (now - s.wheelTime < 61) return;
  const long steps = static_cast<long>(deltaY);  // toward zero
  if (steps >= 1)
    PreviousPage();
  else if (steps <= -1)
    NextPage();
  s.wheelTime = now;
}

void ReleaseCoverCache() { ForgetCovers(Browse()); }

void ReleaseAllCoverImages() {
  ReleaseCoverCache();
  if (CatalogDatabase* db = Shell().db(); db && db->isOpen()) db->execute("PRAGMA shrink_memory;");
}

void Shutdown() {
  ShellState& s = Shell();
  if (s.shutDown) return;
  s.shutDown = true;
  // The worker must be done with the connection before it closes: it stops after the file
  // in hand and commits what it has.
  StopImport();
  StopLiveSearch(Browse());
  StopCoverReader(Browse());
  StopBookFileCheck();
  // A job on a thread of its own stops too (an export or backup leaves no file behind).
  StopReportJob();
  ReleaseAllCoverImages();
  if (CatalogDatabase* db = s.db(); db && db->isOpen()) db->close();
  RemovePageCells(Browse());
  if (s.sounds) s.sounds->ReleaseFileSound();
  if (Import().window) Import().window->close();
  if (MainWindow* w = TheMainWindow()) w->CloseQuietly();
  if (s.quit) s.quit(0);
}

}  // namespace quillery
