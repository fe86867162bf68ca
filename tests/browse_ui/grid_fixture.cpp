// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/browse_ui/grid_fixture.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <iterator>

namespace quillery::test {

// Runs the browse grid in a plain window for tests. SetUp creates the grid state and the rebuild
// callback, ShowGrid registers the controls in that state and draws the first page, and TearDown
// stops the workers before freeing it. SetUp does not call ShowGrid, so a test that needs the
// window calls it.
void GridUiTest::SetUp() {
  UiTest::SetUp();
  grid = std::make_unique<BrowseState>();
  onRebuild = [this] {
    RemovePageCells(*grid);
    grid->pageIndex = 0;
    RestoreSort(*grid, Db(), *Shell().preferences);
    ShowPage(*grid, Db());
    SyncPager(*grid);
  };
}

void GridUiTest::TearDown() {
  // The workers end before the connection they read closes.
  if (grid) {
    StopLiveSearch(*grid);
    StopCoverReader(*grid);
  }
  // Freed only after both stops above, which take the state by reference.
  grid.reset();
  window = nullptr;
  UiTest::TearDown();
}

bool GridUiTest::WaitForCovers(int maxMs) const {
  return PumpUntil(
      [this] {
        // The cells are fetched anew on each check, so a redraw during the wait is followed. A
        // page without cells passes at once.
        for (QLabel* cell : Cells())
          if (!CoverArrived(cell)) return false;
        return true;
      },
      maxMs);
}

void GridUiTest::ShowGrid() {
  ShellState& s = Shell();
  window = new QMainWindow;
  s.mainWindow = window;
  BrowseControls& c = grid->controls;
  auto* content = new QWidget(window);
  content->setFixedSize(s.geometry.width, s.geometry.height);
  window->setCentralWidget(content);
  c.content = content;
  c.typeSelector = new QButtonGroup(window);
  for (int i = 0; i < static_cast<int>(std::size(kTypeLabels)); ++i) {
    auto* b = new QPushButton(kTypeLabels[i], content);
    b->setCheckable(true);
    // The explicit id is the label's index; ids Qt assigns itself are negative, and button(0)
    // below would return null.
    c.typeSelector->addButton(b, i);
  }
  c.typeSelector->button(0)->setChecked(true);
  for (int k = 0; k < 4; ++k) {
    c.valueLists[k] = new QComboBox(content);
    c.valueLists[k]->setVisible(k == 0);
  }
  c.sortMenu = new QMenu(window);
  for (const SortOrderInfo& order : kSortOrders) {
    QAction* a = c.sortMenu->addAction(order.menuItem);
    a->setCheckable(true);
    a->setData(order.number);
  }
  c.pager = new QScrollBar(Qt::Vertical, content);
  // Wired as the main window wires it.
  QObject::connect(c.pager, &QScrollBar::valueChanged, window,
                   [this](int v) { OnPagerMoved(*grid, Db(), v); });
  c.statusLine = new QLabel(content);
  c.helpText = new QLabel(content);
  FillFacetLists(*grid, Db());
  grid->pageIndex = 0;
  RestoreSort(*grid, Db(), *s.preferences);
  window->show();
  ShowPage(*grid, Db());
  // The pager is already connected, so a changed value here can also run OnPagerMoved.
  SyncPager(*grid);
}

}  // namespace quillery::test
