#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QThread>

#include "app/main_window.h"
#include "app/shell_actions.h"
#include "app/shell_state.h"
#include "browse/ui/browse_state.h"
#include "browse/paging.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"

namespace quillery {

namespace {

void DiscardMainWindow() {
  MainWindow* old = Shell().mainWindow;
  if (!old) return;
  for (QShortcut* s : old->shortcuts()) s->setEnabled(false);
  old->setAcceptDrops(false);
  old->CloseQuietly();
  // A handler of the old window may still be on the stack.
  old->deleteLater();
  Shell().mainWindow = nullptr;
}

}  // namespace

void BuildMainWindow() {
  ShellState& s = Shell();
  DiscardMainWindow();
  RemovePageCells();

  auto* w = new MainWindow;
  s.mainWindow = w;
  w->move(s.geometry.x, s.geometry.y);
  w->RegisterShortcuts();
  w->CreateSearchField();
  w->CreateTypeSelector();
  w->CreateStatusLine();
  w->CreateFacetSelector();
  w->CreateValueLists();
  w->CreateHelpText();
  w->CreatePager();
  w->CreateSortButton();

  LoadCatalog();
  const int n = static_cast<int>(ShownCount());
  const int pages = PageCount(n);
  {
    BrowseState& b = *s.browse;
    b.pagerGuard = true;
    w->pager()->setMaximum(pages - 1);
    w->pager()->setPageStep(1);
    w->pager()->setValue(0);
    b.pagerGuard = false;
  }
  s.pageIndex = 0;
  ShowPage();

  w->CreateMenus();
  w->layout()->setSizeConstraint(QLayout::SetFixedSize);
  w->show();
  w->raise();
  w->activateWindow();
  w->searchField()->setFocus();
  w->helpText()->setVisible(n == 0);
  RestoreSort();
  PostShellEvent(kPagerRefresh);
  // Drops are accepted again from here on.
  w->setAcceptDrops(true);
}

void RebuildMainWindow() {
  ShellState& s = Shell();
  if (s.rebuildGuard) return;
  s.rebuildGuard = true;
  {
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    s.dropPending = true;
  }
  RemovePageCells();
  ReleaseAllCoverImages();
  ReleaseCoverCache();
  if (CatalogDatabase* db = s.db(); db && db->isOpen()) {
    db->execute("PRAGMA optimize;");
    db->execute("PRAGMA shrink_memory;");
  }
  DiscardMainWindow();
  BuildMainWindow();
  LoadCatalog();
  QThread::msleep(10);
  ShowPage();
  {
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    s.dropPending = false;
  }
  s.rebuildGuard = false;
}

}  // namespace quillery
