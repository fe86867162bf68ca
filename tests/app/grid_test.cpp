// SPDX-License-Identifier: GPL-3.0-or-later
// The cover grid on a real catalogue: paging, the pager, status line, help text, the wheel gate,
// covers and tooltips, the menu items that follow the view.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "app/build_window.h"
#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

// Runs the main window's cover grid on a catalogue of made-up books and checks what the view then
// shows. StartWith adds the books, starts the app and keeps the window in w; the tests drive it
// through page functions, widgets or sent events, and pump the event loop where a result comes
// later. Results are read from Browse(), the page's cells, the status line and the menu items. A
// full page holds 15 cells, and the expected page numbers follow from that.
class GridTest : public ShellTest {
 protected:
  // Adds to whatever the catalogue holds already, so a test can call AddBooks first and then
  // StartWith(0). The books go in before Start, so that its first listing shows them.
  void StartWith(int books, const std::string& type = "epub") {
    AddBooks(books, type);
    WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
    ASSERT_TRUE(Start());
    w = TheMainWindow();
    ASSERT_NE(w, nullptr);
  }
  std::string Status() const { return w->statusLine()->text().toStdString(); }
  std::vector<QLabel*> Cells() const { return PageCells(Browse()); }
  // Expects the five items to be all on or all off and returns which. With a mix, such as four on
  // and one off, both flags end false and the expectation fails.
  bool CatalogueItemsEnabled() const {
    bool all = true, none = true;
    for (int n : {103, 104, 105, 106, 108}) {
      all = all && w->menuItem(n)->isEnabled();
      none = none && !w->menuItem(n)->isEnabled();
    }
    EXPECT_TRUE(all || none) << "the five items disagree";
    return all;
  }
  MainWindow* w = nullptr;
};

TEST_F(GridTest, PagingFollowsTheNumberOfBooks) {
  struct Case {
    int books;
    int pages;
    bool pagerEnabled;
    int cellsOnFirstPage;
    const char* status;
  };
  // An empty catalogue still counts as one page; 15 books give 1 page, 16 give 2 and 30 exactly 2.
  // The pager counts from 0, so its maximum is pages - 1, and with a single page it is disabled.
  const Case cases[] = {
      {0, 1, false, 0, "No items found"},
      {15, 1, false, 15, "15 item(s) found \u2022 Viewing page 1 / 1"},
      {16, 2, true, 15, "16 item(s) found \u2022 Viewing page 1 / 2"},
      {30, 2, true, 15, "30 item(s) found \u2022 Viewing page 1 / 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.books);
    // Sets the fixture up anew for each row. StartWith adds books, so on a shared catalogue the
    // row for 16 would list the earlier 15 as well, 31 in all.
    SetUp();
    StartWith(c.books);
    EXPECT_EQ(Browse().pageCount, c.pages);
    EXPECT_EQ(Browse().pageIndex, 0);
    EXPECT_EQ(w->pager()->maximum(), c.pages - 1);
    EXPECT_EQ(w->pager()->value(), 0);
    EXPECT_EQ(w->pager()->isEnabled(), c.pagerEnabled);
    EXPECT_EQ(static_cast<int>(Cells().size()), c.cellsOnFirstPage);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(w->helpText()->isHidden(), c.books > 0);
    EXPECT_EQ(w->helpText()->text().toStdString(), kHelpText);
    EXPECT_EQ(w->valueList(0)->isEnabled(), c.books > 0);
    EXPECT_EQ(CatalogueItemsEnabled(), c.books > 0);
  }
}

TEST_F(GridTest, SecondPageOfSixteenHoldsOneCellTopLeft) {
  StartWith(16);
  NextPage();
  ASSERT_EQ(Cells().size(), 1u);
  // Book 16 takes the first place of the grid again; positions do not carry on from the page
  // before.
  EXPECT_EQ(Cells()[0]->geometry(), QRect(32, 106, 120, 180));
  EXPECT_EQ(Status(), "16 item(s) found \u2022 Viewing page 2 / 2");
  EXPECT_EQ(w->pager()->value(), 1);
}

TEST_F(GridTest, MovesAtTheEndsDoNothingAtAll) {
  StartWith(30);
  const std::vector<QLabel*> first = Cells();
  PreviousPage();
  FirstPage();
  // Compares the label pointers: equal vectors show that the cells were not rebuilt. Page two of
  // 30 books also has 15 cells, so a count could not tell the pages apart.
  EXPECT_EQ(Cells(), first);  // not redrawn
  LastPage();
  const std::vector<QLabel*> last = Cells();
  ASSERT_NE(last, first);
  EXPECT_EQ(Browse().pageIndex, 1);
  NextPage();
  LastPage();
  EXPECT_EQ(Cells(), last);
  EXPECT_EQ(Browse().pageIndex, 1);
  FirstPage();
  EXPECT_EQ(Browse().pageIndex, 0);
  EXPECT_EQ(w->pager()->value(), 0);
  EXPECT_EQ(Status(), "30 item(s) found \u2022 Viewing page 1 / 2");
}

// Feeds the gate made-up times in milliseconds. A step passes when at least 61 have gone by since
// the last one that passed; a step dropped as too early does not restart the wait. So t + 121 is
// 60 after t + 61 and is dropped, while t + 122 is 61 after it and moves the page.
TEST_F(GridTest, WheelPagesAtMostOncePer61Milliseconds) {
  AddBooks(45);
  StartWith(0);  // 45 books: three pages
  const std::int64_t t = 100000;
  WheelStep(-1.0, t);  // down: next page
  EXPECT_EQ(Browse().pageIndex, 1);
  WheelStep(-1.0, t + 40);  // too soon: ignored
  EXPECT_EQ(Browse().pageIndex, 1);
  WheelStep(0.6, t + 61);  // truncates to 0: no move, but the gate restarts
  EXPECT_EQ(Browse().pageIndex, 1);
  WheelStep(3.0, t + 61 + 60);
  EXPECT_EQ(Browse().pageIndex, 1);
  WheelStep(3.0, t + 61 + 61);  // up: previous page
  EXPECT_EQ(Browse().pageIndex, 0);

  // A real wheel event over a cover goes the same way.
  Shell().wheelTime = 0;
  QLabel* cell = Cells().at(0);
  // An angle delta of -120 is one notch down. The gate's time was set back to 0 so that this event
  // is not measured against the made-up times above.
  QWheelEvent down(QPointF(5, 5), cell->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(cell, &down);
  EXPECT_EQ(Browse().pageIndex, 1);
}

TEST_F(GridTest, PagerMovedByTheUserShowsThatPage) {
  StartWith(40);
  // setValue signals the change as a drag of the pager does, so it stands in for the user. 40
  // books fill pages of 15, 15 and 10.
  w->pager()->setValue(2);
  EXPECT_EQ(Browse().pageIndex, 2);
  EXPECT_EQ(Cells().size(), 10u);
  EXPECT_EQ(Status(), "40 item(s) found \u2022 Viewing page 3 / 3");
}

TEST_F(GridTest, SearchAndTypeListingsDriveTheMenuItemsAndPages) {
  StartWith(20);
  EXPECT_TRUE(CatalogueItemsEnabled());
  w->searchField()->setText("no such words anywhere");
  ASSERT_TRUE(PumpUntil([] { return !SearchPending(Browse()); }, 10000));
  EXPECT_EQ(Status(), "No items found");
  EXPECT_FALSE(CatalogueItemsEnabled());
  EXPECT_FALSE(w->valueList(0)->isEnabled());
  w->searchField()->clear();
  Pump();
  EXPECT_TRUE(CatalogueItemsEnabled());
  EXPECT_EQ(Status(), "20 item(s) found \u2022 Viewing page 1 / 2");

  w->typeSelector()->button(5)->click();  // PDF
  Pump();
  EXPECT_EQ(Status(), "No items found");
  EXPECT_FALSE(CatalogueItemsEnabled());
  w->typeSelector()->button(1)->click();  // EPUB
  Pump();
  EXPECT_EQ(Status(), "20 item(s) found \u2022 Viewing page 1 / 2");
}

TEST_F(GridTest, RebuildResetsTheSelectorsAndKeepsTheWindowWhereItWas) {
  StartWith(3);
  w->typeSelector()->button(2)->click();
  w->facetSelector()->button(3)->click();
  Pump();
  EXPECT_FALSE(w->valueList(3)->isHidden());
  w->move(210, 190);
  Pump();
  RebuildMainWindow();
  Pump();
  MainWindow* rebuilt = TheMainWindow();
  // From here on w holds the address of the replaced window and is good for this comparison alone;
  // the checks below go through rebuilt.
  ASSERT_NE(rebuilt, w);
  EXPECT_EQ(rebuilt->typeSelector()->checkedId(), 0);
  EXPECT_EQ(rebuilt->facetSelector()->checkedId(), 0);
  EXPECT_FALSE(rebuilt->valueList(0)->isHidden());
  EXPECT_TRUE(rebuilt->valueList(3)->isHidden());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The position can be kept only where the screen has room for the whole window.
  if (area.contains(QRect(QPoint(210, 190), rebuilt->sizeHint()))) {
    EXPECT_EQ(rebuilt->pos(), QPoint(210, 190));
  } else {
    // A screen lower than the window: it starts at the top of the screen's free area.
    EXPECT_EQ(rebuilt->pos().y(), area.top());
  }
  EXPECT_EQ(rebuilt->content()->size(), QSize(800, 800));
}

TEST_F(GridTest, MinimisingFreesTheCoversAndRestoringShowsTheSamePage) {
  StartWith(20);
  NextPage();
  // Covers arrive after the page is drawn. Without the wait the count could still be 0, and the
  // check after minimising would prove nothing.
  ASSERT_TRUE(WaitForCovers());
  EXPECT_GT(Browse().covers.size(), 0u);
  w->setWindowState(Qt::WindowMinimized);
  Pump();
  EXPECT_EQ(Browse().covers.size(), 0u);
  w->setWindowState(Qt::WindowNoState);
  Pump();
  EXPECT_EQ(Browse().pageIndex, 1);
  EXPECT_EQ(Cells().size(), 5u);
  ASSERT_TRUE(WaitForCovers());
  EXPECT_GE(Browse().covers.size(), 5u);
}

TEST_F(GridTest, CellsShowTypeLabelsTooltipsAndThePlaceholder) {
  AddBooks(2, "cbz");
  StartWith(0);
  CatalogDatabase* db = Shell().db();
  // One character over the 140 that the tooltip keeps, so the title is cut and gets its dots.
  const std::string longTitle(141, 'x');
  ASSERT_TRUE(db->execute("UPDATE books SET title=" + SqlQuote(longTitle) +
                          ", type='pdf', imageData='QUJDREVGR0hJSktMTU5PU' WHERE id=1;"));
  // The row was changed behind the view's back, so the listing is loaded again before the page is
  // drawn from it.
  LoadCatalog(Browse(), Catalogue());
  ShowPage(Browse(), Catalogue());
  ASSERT_EQ(Cells().size(), 2u);
  ASSERT_TRUE(WaitForCovers());
  // Title order: "Book 002" (cbz) before the long x title (pdf).
  EXPECT_EQ(Cells()[0]->toolTip().toStdString(), "Book 002");
  EXPECT_EQ(Cells()[1]->toolTip().toStdString(), std::string(140, 'x') + "...\nby Author");
  std::vector<std::string> labels;
  for (QLabel* l : w->content()->findChildren<QLabel*>())
    if (l->geometry().size() == QSize(60, 20)) labels.push_back(l->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"CBZ", "PDF"}));
  // An empty thumbnail and one of 21 characters both give the placeholder.
  EXPECT_EQ(Cells()[0]->pixmap().toImage().convertToFormat(QImage::Format_RGB888),
            PlaceholderCover());
  // QImage compares the format as well as the pixels, hence the conversion.
  EXPECT_EQ(Cells()[1]->pixmap().toImage().convertToFormat(QImage::Format_RGB888),
            PlaceholderCover());
}

}  // namespace
}  // namespace quillery::test

namespace quillery::test {
namespace {

TEST_F(GridTest, ArrowKeysAndTheirShiftedFormsMovePages) {
  StartWith(50);  // four pages
  w->activateWindow();
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int page;
  };
  // Each step starts from the page the one before it left, so the order of the rows matters: 0
  // goes to 1, 2, back to 1, then to 3, the last of four, and to 0, the first.
  const Step steps[] = {
      {Qt::Key_Down, Qt::NoModifier, 1},
      {Qt::Key_Down, Qt::NoModifier, 2},
      {Qt::Key_Up, Qt::NoModifier, 1},
      {Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier, 3},
      {Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier, 0},
      {Qt::Key_G, Qt::ControlModifier, 0},  // taken, does nothing
  };
  for (const Step& s : steps) {
    QTest::keyClick(w, s.key, s.mods);
    Pump();
    EXPECT_EQ(Browse().pageIndex, s.page) << s.key;
  }
}

TEST_F(GridTest, ClicksOnACoverGoToTheEditorOrTheDeletionQuestion) {
  StartWith(2);
  auto* activation = static_cast<CountingWindowActivation*>(Shell().activation.get());
  QLabel* cell = Cells().at(0);
  const int before = activation->count;
  messages->boxes.clear();
  QTest::mouseClick(cell, Qt::RightButton);
  Pump();
  ASSERT_FALSE(messages->boxes.empty());  // answered No: nothing deleted
  EXPECT_EQ(messages->boxes[0].title, "Confirmation");
  EXPECT_EQ(Browse().viewCount, 2);
  EXPECT_GT(activation->count, before);
}

TEST_F(GridTest, ACoverWithoutAPositiveIdOpensNoEditorButStillAsksOnARightClick) {
  // An id of 0 is a valid row id that the import never gives; the deletion question is still
  // asked (with the listed title) and then nothing happens.
  {
    // This connection closes at the end of the block, so the row is in place before the app
    // starts.
    CatalogDatabase db(dir->file("books.db"));
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.execute("INSERT INTO books (id, type, title) VALUES (0, 'epub', 'Zero');"));
  }
  StartWith(1);
  auto* activation = static_cast<CountingWindowActivation*>(Shell().activation.get());
  QLabel* zero = nullptr;
  // A label without the property would convert to 0 as well, so the search relies on each cell
  // carrying its bookId.
  for (QLabel* cell : Cells())
    if (cell->property("bookId").toLongLong() == 0) zero = cell;
  ASSERT_NE(zero, nullptr);
  const int before = activation->count;
  messages->boxes.clear();
  QTest::mouseClick(zero, Qt::LeftButton);
  Pump();
  EXPECT_TRUE(messages->boxes.empty());
  EXPECT_EQ(activation->count, before);
  // The answer has to be Yes: with No the book would stay anyway, and the count of 2 (this row and
  // the one from StartWith) would show nothing.
  messages->answers = {kAnswerYes};
  QTest::mouseClick(zero, Qt::RightButton);
  Pump();
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].text, "Do you want to delete the entry for \u201CZero\u201D?\n");
  EXPECT_EQ(Browse().viewCount, 2);
}

}  // namespace
}  // namespace quillery::test
