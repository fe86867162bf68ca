// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QShortcut>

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
  MainWindow* old = TheMainWindow();
  if (!old) return;
  for (QShortcut* s : old->shortcuts()) s->setEnabled(false);
  old->setAcceptDrops(false);
  old->CloseQuietly();
  // A handler of the old window may still be on the stack.
  old->deleteLater();
  Shell().mainWindow = nullptr;
  Browse().controls = {};
}

// The window keeps its size, but is placed inside the screen's available area; on a screen
// lower than the window it starts at the top, so the menus and the search field stay reachable.
QPoint PlaceInside(QPoint at, QSize size) {
  QScreen* screen = QGuiApplication::screenAt(at);
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return at;
  const QRect area = screen->availableGeometry();
  return QPoint(
      std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())),
      std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
}

// The window manager's title bar is known only once the window is on screen, and it may come
// late: whenever the window is shown or moved with its title bar above the screen's free area,
// it comes down to the top of that area, so the title bar and menus stay in reach.
class KeepTitleBarOnScreen : public QObject {
 public:
  explicit KeepTitleBarOnScreen(QWidget* window) : QObject(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose || event->type() == QEvent::Move) {
      auto* window = static_cast<QWidget*>(watched);
      const QRect frame = window->frameGeometry();
      QScreen* screen = window->screen();
      if (screen && window->isVisible() && frame.top() < screen->availableGeometry().top())
        window->move(frame.left(), screen->availableGeometry().top());
    }
    return false;
  }
};

void PlaceOnScreen(MainWindow* w, int x, int y) {
  w->move(PlaceInside(QPoint(x, y), w->sizeHint()));
  w->installEventFilter(new KeepTitleBarOnScreen(w));
}

}  // namespace

void BuildMainWindow() {
  ShellState& s = Shell();
  DiscardMainWindow();
  RemovePageCells();

  auto* w = new MainWindow;
  s.mainWindow = w;
  w->RegisterShortcuts();
  w->CreateSearchField();
  w->CreateTypeSelector();
  w->CreateStatusLine();
  w->CreateFacetSelector();
  w->CreateValueLists();
  w->CreateHelpText();
  w->CreatePager();
  w->CreateSortButton();

  // The saved order is applied before the one listing of the build, so a build reads the
  // catalogue once; the list then fills the grid's first page (unless a rebuild holds drawing
  // back until the window is complete).
  Browse().pageIndex = 0;
  RestoreSort();
  const int n = static_cast<int>(ShownCount());
  {
    BrowseState& b = Browse();
    b.pagerGuard = true;
    w->pager()->setMaximum(PageCount(n) - 1);
    w->pager()->setPageStep(1);
    w->pager()->setValue(0);
    b.pagerGuard = false;
  }

  w->CreateMenus();
  w->layout()->setSizeConstraint(QLayout::SetFixedSize);
  PlaceOnScreen(w, s.geometry.x, s.geometry.y);
  w->show();
  w->raise();
  w->activateWindow();
  w->searchField()->setFocus();
  w->helpText()->setVisible(n == 0 && !ListsLoading());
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
  {
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    s.dropPending = false;
  }
  // Every rebuild ends with the first page of the fresh list on screen. It is drawn here, once
  // drops are accepted again, so the callers (import finished, catalogue emptied) need no second
  // build to get their cells drawn, and no pause is needed before drawing: nothing is pending.
  Browse().pageIndex = 0;
  ShowPage();
  SyncPager();
  s.rebuildGuard = false;
}

}  // namespace quillery
