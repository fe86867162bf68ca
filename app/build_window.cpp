// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/build_window.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "app/dispatch.h"
#include "app/import_session.h"
#include "app/import_ui.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "browse/paging.h"
#include "browse/ui/browse_state.h"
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

// Where a frame of this size goes when asked for `at`: moved only as far as it takes to keep all
// of it, title bar included, inside the screen's available area; on a screen lower than the
// window it starts at the area's top, so the title bar and the menus stay in reach.
QPoint PlaceInside(QPoint at, QSize frame, const QRect& area) {
  return QPoint(
      std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())),
      std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
}

// The window manager's frame is known only once the window is on screen, and it may come late
// (the frame extents arrive after the first exposure). Until it is known the window is placed
// by its inner size and the frame of the window before; once it is, the frame goes where it
// belongs. The window's inside is placed, not its frame, so that the window manager has no
// frame to guess at; and since the position the toolkit holds is the one asked for until the
// window manager answers, the placing ends only after a quiet second in the right place. The
// window then carries the property "placed"; a move by the user afterwards is the user's.
class PlaceFrame : public QObject {
 public:
  PlaceFrame(QWidget* window, QPoint at) : QObject(window), window_(window), at_(at) {
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] { Place(); });
    window->installEventFilter(this);
  }

  static inline QMargins lastMargins;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (!timer_.isActive() && !done_) {
          timer_.start();
          started_ = lastMove_ = NowMs();
        }
        [[fallthrough]];
      case QEvent::Expose:
      case QEvent::Move:
        Place();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static constexpr std::int64_t kQuietMs = 1000;

  void Place() {
    if (done_ || !window_->isVisible() || !window_->windowHandle()) return;
    const QMargins margins = window_->windowHandle()->frameMargins();
    // A window manager that draws no frame never reports one: after a while, none it is.
    const bool known = !margins.isNull() || NowMs() - started_ > 2000;
    QScreen* screen = QGuiApplication::screenAt(at_ + QPoint(1, 1));
    if (!screen) screen = window_->screen();
    if (!screen) return;
    const QMargins m = known ? margins : lastMargins;
    const QSize frame = window_->size().grownBy(m);
    const QPoint target = PlaceInside(at_, frame, screen->availableGeometry());
    const QPoint inside = target + QPoint(m.left(), m.top());
    if (window_->geometry().topLeft() != inside) {
      window_->windowHandle()->setPosition(inside);
      lastMove_ = NowMs();
      return;
    }
    if (known && NowMs() - lastMove_ >= kQuietMs) {
      lastMargins = margins;
      done_ = true;
      timer_.stop();
      window_->setProperty("placed", true);
    }
  }

  QWidget* window_;
  QPoint at_;
  QTimer timer_;
  std::int64_t started_ = 0;
  std::int64_t lastMove_ = 0;
  bool done_ = false;
};

void PlaceOnScreen(MainWindow* w, int x, int y) {
  const QPoint at(x, y);
  QScreen* screen = QGuiApplication::screenAt(at + QPoint(1, 1));
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QMargins m = PlaceFrame::lastMargins;
  const QPoint frame =
      screen ? PlaceInside(at, w->sizeHint().grownBy(m), screen->availableGeometry()) : at;
  // Before it is shown the window has no frame of its own yet: the position given is that of
  // its inside.
  w->move(frame + QPoint(m.left(), m.top()));
  new PlaceFrame(w, at);
}

}  // namespace

void BuildMainWindow() {
  ShellState& s = Shell();
  BrowseState& grid = Browse();
  DiscardMainWindow();
  RemovePageCells(grid);

  auto* w = new MainWindow(grid);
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
  grid.pageIndex = 0;
  RestoreSort(grid, Catalogue(), *s.preferences);
  const int n = static_cast<int>(grid.shownBooks.size());
  grid.pagerGuard = true;
  w->pager()->setMaximum(PageCount(n) - 1);
  w->pager()->setPageStep(1);
  w->pager()->setValue(0);
  grid.pagerGuard = false;

  w->CreateMenus();
  w->layout()->setSizeConstraint(QLayout::SetFixedSize);
  PlaceOnScreen(w, s.geometry.x, s.geometry.y);
  w->show();
  w->raise();
  w->activateWindow();
  w->searchField()->setFocus();
  w->helpText()->setVisible(n == 0 && !ListsLoading(grid));
  PostShellEvent(kPagerRefresh);
  // Drops are accepted again from here on.
  w->setAcceptDrops(true);
}

void RebuildMainWindow() {
  ShellState& s = Shell();
  if (s.rebuildGuard) return;
  // A batch under way rebuilds the window at its end (its progress window closed first). A
  // rebuild now, after the analytics window closes say, would take the progress window with
  // the old one and leave a window to edit while the batch still writes.
  if (ImportRunning() && Import().window && Import().window->isVisible()) return;
  s.rebuildGuard = true;
  {
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    s.dropPending = true;
  }
  BrowseState& grid = Browse();
  RemovePageCells(grid);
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
  grid.pageIndex = 0;
  ShowPage(grid, Catalogue());
  SyncPager(grid);
  s.rebuildGuard = false;
}

}  // namespace quillery
