// SPDX-License-Identifier: GPL-3.0-or-later
// The grid on its own: its cells, pages and cover clicks over a plain window, the live search,
// and the pure helpers (tooltips, cover cells, the cache). No app: what the grid asks of the app
// goes through the recorded hooks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browse/sorted_lists.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "browse/ui/cover_reader.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "imaging/base64.h"
#include "tests/browse_ui/grid_fixture.h"

namespace quillery::test {
namespace {

TEST_F(GridUiTest, PagesFollowTheListAndThePagerMovesThem) {
  struct Case {
    int books;
    int pages;
    std::size_t cellsOnFirstPage;
    const char* status;
    std::size_t cellsOnLastPage;
    const char* lastStatus;
  };
  const Case cases[] = {
      {0, 1, 0, "No items found", 0, "No items found"},
      {16, 2, 15, "16 item(s) found \u2022 Viewing page 1 / 2", 1,
       "16 item(s) found \u2022 Viewing page 2 / 2"},
      {40, 3, 15, "40 item(s) found \u2022 Viewing page 1 / 3", 10,
       "40 item(s) found \u2022 Viewing page 3 / 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.books);
    SetUp();
    AddBooks(c.books);
    ASSERT_TRUE(OpenCatalogue());
    ShowGrid();
    const BrowseControls& w = grid->controls;
    EXPECT_EQ(grid->pageCount, c.pages);
    EXPECT_EQ(Cells().size(), c.cellsOnFirstPage);
    EXPECT_EQ(w.statusLine->text().toStdString(), c.status);
    EXPECT_EQ(w.helpText->isHidden(), c.books > 0);
    EXPECT_EQ(w.pager->maximum(), c.pages - 1);
    EXPECT_EQ(w.pager->isEnabled(), c.pages > 1);
    EXPECT_GT(menuRefreshes, 0);  // the app's menu items follow every page drawn

    w.pager->setValue(c.pages - 1);  // as the user drags it
    EXPECT_EQ(grid->pageIndex, c.pages - 1);
    EXPECT_EQ(Cells().size(), c.cellsOnLastPage);
    EXPECT_EQ(w.statusLine->text().toStdString(), c.lastStatus);
    if (c.cellsOnLastPage > 0) {
      EXPECT_EQ(Cells()[0]->geometry(), QRect(32, 106, 120, 180));
    }
    TearDown();
  }
}

TEST_F(GridUiTest, CoverCellsHandTheirClicksAndKeysToTheApp) {
  AddBooks(2);
  ASSERT_TRUE(OpenCatalogue());
  ShowGrid();
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  ASSERT_EQ(Cells().size(), 2u);
  QLabel* first = Cells()[0];
  QLabel* second = Cells()[1];
  const std::int64_t id1 = first->property("bookId").toLongLong();
  const std::int64_t id2 = second->property("bookId").toLongLong();
  ASSERT_NE(id1, id2);

  QTest::mouseClick(first, Qt::LeftButton);
  QTest::mouseClick(first, Qt::RightButton);
  QTest::mouseClick(second, Qt::LeftButton, Qt::MetaModifier);  // a Control-click is a right click
  first->setFocus();
  QTest::keyClick(first, Qt::Key_Return);
  QTest::keyClick(first, Qt::Key_Right);  // the focus moves to the next cover on the page
  EXPECT_TRUE(second->hasFocus());
  QTest::keyClick(second, Qt::Key_Delete);
  QTest::keyClick(second, Qt::Key_Right);  // no cover beyond the last: the focus stays
  EXPECT_TRUE(second->hasFocus());
  const std::vector<std::pair<std::int64_t, bool>> expected = {
      {id1, false}, {id1, true}, {id2, true}, {id1, false}, {id2, true}};
  EXPECT_EQ(coverClicks, expected);
}

TEST_F(GridUiTest, ASearchListsItsResultAndAnEmptyTextListsTheCatalogueAgain) {
  AddBooks(20);
  ASSERT_TRUE(OpenCatalogue());
  ShowGrid();
  RunSearchLive(*grid, Db(), "no such words anywhere");
  ASSERT_TRUE(PumpUntil([this] { return !SearchPending(*grid); }, 10000));
  EXPECT_EQ(grid->shownBooks.size(), 0u);
  EXPECT_EQ(grid->controls.statusLine->text().toStdString(), "No items found");
  RunSearchLive(*grid, Db(), "");
  EXPECT_EQ(grid->shownBooks.size(), 20u);
  EXPECT_EQ(Cells().size(), 15u);
}

// The list on screen is read from the kept lists when a page is drawn. Changes to the books
// that bring the kept lists up to date without listing again (the value lists filled first)
// leave it as it was listed, a deletion the grid is told of takes the book out, and the next
// listing gives the statement's list.
TEST_F(GridUiTest, TheListShownStaysAsListedWhileTheKeptListsChange) {
  AddBooks(20);
  ASSERT_TRUE(OpenCatalogue());
  ShowGrid();
  auto entries = [](const ShownBooks& shown) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const ListedBook& book : shown) out.emplace_back(book.id, book.title);
    return out;
  };
  const auto listed = entries(grid->shownBooks);
  ASSERT_EQ(listed.size(), 20u);
  ASSERT_TRUE(grid->shownBooks.HoldsKept());
  const std::int64_t renamed = listed[19].first, deleted = listed[3].first;
  ASSERT_TRUE(Db()->execute(
      "UPDATE books SET title = 'Aaa first' WHERE id = " + std::to_string(renamed) + ";"));
  ASSERT_TRUE(Db()->execute("DELETE FROM books WHERE id = " + std::to_string(deleted) + ";"));
  ASSERT_TRUE(Db()->execute("INSERT INTO books (type, title) VALUES ('pdf', 'Aab new');"));
  FillFacetLists(*grid, Db());
  EXPECT_EQ(entries(grid->shownBooks), listed);
  ShowPage(*grid, Db());
  ASSERT_EQ(Cells().size(), 15u);
  EXPECT_EQ(Cells()[3]->property("bookId").toLongLong(), deleted);
  // A second change before the next listing: the new book (which may have taken the deleted
  // book's place in the lists) renamed, a listed one renamed again.
  ASSERT_TRUE(Db()->execute("UPDATE books SET title = 'Aac newer' WHERE title = 'Aab new';"));
  ASSERT_TRUE(Db()->execute(
      "UPDATE books SET title = 'Aaa again' WHERE id = " + std::to_string(renamed) + ";"));
  FillFacetLists(*grid, Db());
  EXPECT_EQ(entries(grid->shownBooks), listed);
  ASSERT_TRUE(Db()->execute(
      "UPDATE books SET title = 'Aaa first' WHERE id = " + std::to_string(renamed) + ";"));
  ASSERT_TRUE(Db()->execute("UPDATE books SET title = 'Aab new' WHERE title = 'Aac newer';"));

  ForgetBook(*grid, deleted);
  auto without = listed;
  without.erase(without.begin() + 3);
  EXPECT_EQ(entries(grid->shownBooks), without);

  LoadCatalog(*grid, Db());
  std::vector<std::pair<std::int64_t, std::string>> statement;
  for (const ListedBook& book : ListCatalog(*Db(), grid->sortFragment))
    statement.emplace_back(book.id, book.title);
  ASSERT_EQ(statement.size(), 20u);
  EXPECT_EQ(statement.front().second, "Aaa first");
  EXPECT_EQ(entries(grid->shownBooks), statement);
  // A book forgotten from a kept list that a later listing made is gone from it too.
  ForgetBook(*grid, renamed);
  EXPECT_EQ(grid->shownBooks.size(), 19u);
  EXPECT_EQ(grid->shownBooks.front().title, "Aab new");
}

// The search worker's result arrives through the event queue: when the grid's state is gone by
// then (the window closed, the shell released), it finds nothing to fill and does nothing, and a
// new state starts clean.
TEST_F(GridUiTest, ASearchResultForAGridThatIsGoneIsDropped) {
  AddBooks(40);
  ASSERT_TRUE(OpenCatalogue());
  ShowGrid();
  RunSearchLive(*grid, Db(), "no such words anywhere");
  ASSERT_TRUE(SearchPending(*grid));
  // The worker hands its result over without the event loop turning: it waits in the queue.
  const auto start = std::chrono::steady_clock::now();
  while (grid->live.worker->Busy()) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  grid = std::make_unique<BrowseState>();
  Pump(500);
  EXPECT_FALSE(SearchPending(*grid));
  EXPECT_TRUE(grid->shownBooks.empty());
  EXPECT_EQ(grid->listShownAtMs, 0);
}

// A stored thumbnail of one flat colour, as the catalogue holds it (Base64 of the image).
std::string ColourThumbnail(const QColor& colour) {
  QImage image(8, 12, QImage::Format_RGB888);
  image.fill(colour);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return EncodeBase64(reinterpret_cast<const std::uint8_t*>(png.constData()),
                      static_cast<std::size_t>(png.size()));
}

QColor BookColour(std::int64_t id, int round = 0) {
  return QColor(static_cast<int>(id * 11 % 256), static_cast<int>(255 - id * 7 % 256),
                60 * round % 256);
}

QColor CellColour(const QLabel* cell) { return cell->pixmap().toImage().pixelColor(60, 90); }

// Holds the covers' worker before each cover it hands over, until opened; counts the covers
// read and notes whether any was read on the main thread.
class CoverGate {
 public:
  CoverGate() {
    CoverReader::BeforeEachDelivery() = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++read_;
      if (std::this_thread::get_id() == main_) onMain_ = true;
      wake_.wait(lock, [this] { return open_; });
    };
  }
  // Outlives the worker, which holds the hook.
  ~CoverGate() { CoverReader::BeforeEachDelivery() = nullptr; }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  int read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_;
  }
  bool onMain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMain_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
  int read_ = 0;
  bool onMain_ = false;
  const std::thread::id main_ = std::this_thread::get_id();
};

class GridCoversTest : public GridUiTest {
 protected:
  void TearDown() override {
    gate.Open();
    GridUiTest::TearDown();
  }
  // n books, each with a cover of its own colour.
  void OpenWithCovers(int n) {
    AddBooks(n);
    ASSERT_TRUE(OpenCatalogue());
    for (int id = 1; id <= n; ++id) SetCover(*Db(), id, BookColour(id));
  }
  static void SetCover(CatalogDatabase& db, std::int64_t id, const QColor& colour) {
    ASSERT_TRUE(db.execute("UPDATE books SET imageData='" + ColourThumbnail(colour) +
                           "' WHERE id=" + std::to_string(id) + ";"))
        << db.lastError();
  }
  // Every cell of the page shows its own book's cover (`changed`: those of a later round).
  void ExpectOwnCovers(const std::map<std::int64_t, int>& rounds = {}) {
    ASSERT_FALSE(Cells().empty());
    for (QLabel* cell : Cells()) {
      const std::int64_t id = cell->property("bookId").toLongLong();
      const auto round = rounds.find(id);
      EXPECT_EQ(CellColour(cell), BookColour(id, round == rounds.end() ? 0 : round->second))
          << "book " << id;
    }
  }
  static std::set<std::int64_t> PageIds(const std::vector<QLabel*>& cells) {
    std::set<std::int64_t> ids;
    for (QLabel* cell : cells) ids.insert(cell->property("bookId").toLongLong());
    return ids;
  }

  CoverGate gate;  // closed until a test opens it
};

// The page is drawn before any cover is read: each cell waits as a plain light cell, and its
// own cover comes from the worker's thread once it hands them over.
TEST_F(GridCoversTest, CoversArriveOnTheirCellsFromTheWorker) {
  OpenWithCovers(20);
  ShowGrid();
  ASSERT_EQ(Cells().size(), 15u);
  Pump(100);
  for (QLabel* cell : Cells()) {
    EXPECT_FALSE(CoverArrived(cell));
    EXPECT_EQ(CellColour(cell), QColor(240, 240, 240));
  }
  gate.Open();
  ASSERT_TRUE(WaitForCovers());
  ExpectOwnCovers();
  EXPECT_FALSE(gate.onMain());
  // The page after is read too, after this one: its covers are held when it is shown.
  ASSERT_TRUE(PumpUntil([&] { return gate.read() >= 20; }));
  grid->controls.pager->setValue(1);
  ASSERT_EQ(Cells().size(), 5u);
  for (QLabel* cell : Cells()) EXPECT_TRUE(CoverArrived(cell));
  ExpectOwnCovers();
}

// The covers held stay across listings of the same books: a sort and its way back, a type and
// a search show them at once and read none again.
TEST_F(GridCoversTest, ListingsAgainShowTheHeldCoversWithoutReadingThem) {
  OpenWithCovers(20);
  gate.Open();
  ShowGrid();
  ASSERT_TRUE(WaitForCovers());
  ASSERT_TRUE(PumpUntil([&] { return gate.read() >= 20; }));
  Pump(100);
  const int read = gate.read();
  ChooseSort(*grid, Db(), *Shell().preferences, 2);
  ChooseSort(*grid, Db(), *Shell().preferences, 1);
  ShowType(*grid, Db(), 0);
  RunSearch(*grid, Db(), "Book");
  for (QLabel* cell : Cells()) EXPECT_TRUE(CoverArrived(cell));
  ExpectOwnCovers();
  Pump(100);
  EXPECT_EQ(gate.read(), read);
}

// A cover that changed is read again for the next listing, not shown from the cache: replaced
// through the window's connection (as the editor does), or by another program; and a cover
// read before its change and handed over after it is dropped and read again.
TEST_F(GridCoversTest, AChangedCoverIsReadAgainNotShownFromTheCache) {
  OpenWithCovers(20);
  gate.Open();
  ShowGrid();
  ASSERT_TRUE(WaitForCovers());
  ExpectOwnCovers();
  const std::int64_t first = Cells()[0]->property("bookId").toLongLong();
  const std::int64_t second = Cells()[1]->property("bookId").toLongLong();
  SetCover(*Db(), first, BookColour(first, 1));
  {
    CatalogDatabase other(Db()->path());
    ASSERT_TRUE(other.open());
    SetCover(other, second, BookColour(second, 1));
    other.close();
  }
  ChooseSort(*grid, Db(), *Shell().preferences, 1);
  ASSERT_TRUE(WaitForCovers());
  ExpectOwnCovers({{first, 1}, {second, 1}});

  // The first cover's new colour is read, then held; meanwhile it changes again.
  ForgetCovers(*grid);
  Pump(100);
  gate.Close();
  const int read = gate.read();
  ChooseSort(*grid, Db(), *Shell().preferences, 1);
  ASSERT_TRUE(PumpUntil([&] { return gate.read() > read; }));
  SetCover(*Db(), first, BookColour(first, 2));
  gate.Open();
  ASSERT_TRUE(WaitForCovers());
  ExpectOwnCovers({{first, 2}, {second, 1}});
}

// The worker reads what it was asked last: a newer ask replaces every id still waiting (the
// cover in hand is finished), and each arrival carries its ask's tag; a book it has no row for
// gives the placeholder, marked not found.
TEST_F(GridCoversTest, ANewerAskReplacesTheIdsStillWaiting) {
  OpenWithCovers(10);
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::uint64_t>> arrived;
  std::vector<CoverArrival> all;
  {
    CoverReader reader(Db()->path(), [&](CoverArrival a) {
      std::lock_guard<std::mutex> lock(mutex);
      arrived.emplace_back(a.id, a.tag);
      all.push_back(std::move(a));
    });
    reader.Ask({1, 2, 3, 4, 5}, 7);
    ASSERT_TRUE(PumpUntil([&] { return gate.read() >= 1; }));
    reader.Ask({9, 99, 8}, 8);
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return arrived.size() >= 4;
    }));
    Pump(100);
  }
  const std::vector<std::pair<std::int64_t, std::uint64_t>> expected = {
      {1, 7}, {9, 8}, {99, 8}, {8, 8}};
  EXPECT_EQ(arrived, expected);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[1].ok && all[1].found);
  EXPECT_EQ(all[1].cell.pixelColor(60, 90), BookColour(9));
  EXPECT_TRUE(all[2].ok);
  EXPECT_FALSE(all[2].found);
  EXPECT_EQ(all[2].cell, PlaceholderCover());
}

// A book this connection holds in a batch not yet committed (as an import's) is listed, but the
// worker's connection cannot see it: its cover is read here and shown, and kept only once
// committed, so a batch rolled back leaves nothing of it in the cache.
TEST_F(GridCoversTest, ABookNotYetCommittedShowsTheCoverThisConnectionHolds) {
  OpenWithCovers(3);
  gate.Open();
  ShowGrid();
  ASSERT_TRUE(WaitForCovers());
  ASSERT_TRUE(Db()->execute("BEGIN;"));
  ASSERT_TRUE(Db()->execute(
      "INSERT INTO books (id, type, title, author) VALUES (50, 'epub', 'Aaa first', 'Ann');"));
  SetCover(*Db(), 50, BookColour(50));
  ChooseSort(*grid, Db(), *Shell().preferences, 1);
  ASSERT_EQ(Cells().size(), 4u);
  ASSERT_EQ(Cells()[0]->property("bookId").toLongLong(), 50);
  ASSERT_TRUE(WaitForCovers());
  ExpectOwnCovers();
  EXPECT_FALSE(grid->covers.Contains(50));
  ASSERT_TRUE(Db()->execute("ROLLBACK;"));
}

// Listings and page moves while covers are on their way: each cell ends with its own book's
// cover, never with one asked for a book it no longer shows.
TEST_F(GridCoversTest, ListingsWhileCoversArePendingNeverPutACoverOnAnotherBook) {
  OpenWithCovers(40);
  // The publishers sort the books the other way round from their titles.
  ASSERT_TRUE(Db()->execute("UPDATE books SET publisher = printf('P%03d', 100 - id);"));
  ShowGrid();
  const std::set<std::int64_t> firstPage = PageIds(Cells());
  ASSERT_TRUE(PumpUntil([&] { return gate.read() >= 1; }));
  // A page of other books while the first page's covers wait, then back and forth.
  ChooseSort(*grid, Db(), *Shell().preferences, 3);
  ChooseSort(*grid, Db(), *Shell().preferences, 1);
  ChooseSort(*grid, Db(), *Shell().preferences, 3);
  const std::set<std::int64_t> now = PageIds(Cells());
  std::vector<std::int64_t> shared;
  std::set_intersection(firstPage.begin(), firstPage.end(), now.begin(), now.end(),
                        std::back_inserter(shared));
  ASSERT_TRUE(shared.empty()) << "the new page must show other books";
  grid->controls.pager->setValue(1);
  grid->controls.pager->setValue(0);
  gate.Open();
  ASSERT_TRUE(WaitForCovers());
  ExpectOwnCovers();
  EXPECT_EQ(PageIds(Cells()), now);
}

// The pickers read the kept value lists in place: each shows the statement's list, and a list
// filled again after a change keeps the selected value where it is still listed (at its new
// row), even one whose bytes are not UTF-8, and falls back to "All" where it is gone.
TEST_F(GridUiTest, ThePickersShowTheValueListsAndKeepTheSelectionAcrossAReload) {
  ASSERT_TRUE(OpenCatalogue());
  ASSERT_TRUE(Db()->execute(
      "INSERT INTO books (type, title, author, genre) VALUES "
      "('epub', 't1', 'carol', 'Poetry'), ('epub', 't2', 'Bob', 'Drama'), "
      "('epub', 't3', CAST(X'4EFF6F' AS TEXT), 'drama'), ('pdf', 't4', 'alice', '');"))
      << Db()->lastError();
  ShowGrid();
  auto texts = [](QComboBox* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i) out.push_back(list->itemText(i).toStdString());
    return out;
  };
  auto shown = [&](FacetKind kind) {
    std::vector<std::string> out;
    for (const std::string& v : QueryFacetValues(*Db(), kind))
      out.push_back(QString::fromStdString(v).toStdString());
    return out;
  };
  QComboBox* authors = grid->controls.valueLists[static_cast<int>(FacetKind::Author)];
  QComboBox* genres = grid->controls.valueLists[static_cast<int>(FacetKind::Genre)];
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(texts(grid->controls.valueLists[k]), shown(static_cast<FacetKind>(k)))
        << kFacetLabels[k];

  struct Case {
    const char* select;  // the author selected before the change
    const char* change;  // the change made through the window's connection
    const char* kept;    // the author selected after the pickers are filled again
  };
  const Case cases[] = {
      {"carol", "INSERT INTO books (type, title, author) VALUES ('epub', 't5', 'Aaron');", "carol"},
      {"N\xEF\xBF\xBDo", "INSERT INTO books (type, title, author) VALUES ('epub', 't6', 'Abe');",
       "N\xEF\xBF\xBDo"},
      {"Bob", "DELETE FROM books WHERE author = 'Bob';", "All"},
      {"alice", "UPDATE books SET rating = 4 WHERE title = 't1';", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const int at = authors->findText(QString::fromUtf8(c.select));
    ASSERT_GT(at, 0);
    authors->setCurrentIndex(at);
    genres->setCurrentIndex(genres->findText("Poetry"));
    const QString genre = genres->currentText();
    ASSERT_TRUE(Db()->execute(c.change)) << Db()->lastError();
    FillFacetLists(*grid, Db());
    EXPECT_EQ(texts(authors), shown(FacetKind::Author));
    EXPECT_EQ(authors->currentText().toStdString(), c.kept);
    EXPECT_EQ(genres->currentText(), genre);
    EXPECT_EQ(texts(genres), shown(FacetKind::Genre));
  }
}

TEST(CoverTooltip, TitleIsCutAfter140CharactersAndComicsHaveNoAuthor) {
  const std::string t140(140, 'a'), t141(141, 'a');
  struct Case {
    std::string title, type, tip;
  };
  const Case cases[] = {
      {t140, "epub", t140 + "\nby Ann"},
      {t141, "epub", t140 + "...\nby Ann"},
      // A character beyond U+FFFF that would straddle the cut goes whole.
      {std::string(139, 'a') + "\xF0\x9F\x98\x80", "epub", std::string(139, 'a') + "...\nby Ann"},
      {"Comic", "cbz", "Comic"},
      {"Comic", "CBZ", "Comic\nby Ann"},  // only the exact code drops the author
  };
  for (const Case& c : cases)
    EXPECT_EQ(CoverTooltip(c.title, "Ann", c.type).toStdString(), c.tip) << c.type;
}

QImage Solid(int w, int h) {
  QImage img(w, h, QImage::Format_RGB888);
  img.fill(QColor(200, 0, 0));
  return img;
}

TEST(CoverCell, SourcesAreFittedAndCentredOnLightGrey) {
  struct Case {
    int w, h;
    QRect drawn;
  };
  const Case cases[] = {
      {120, 180, QRect(0, 0, 120, 180)},
      {180, 90, QRect(0, 60, 120, 60)},
      {135, 180, QRect(0, 10, 120, 160)},
      {60, 60, QRect(0, 30, 120, 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const QImage cell = MakeCoverCell(Solid(c.w, c.h));
    ASSERT_EQ(cell.size(), QSize(120, 180));
    const QRect& d = c.drawn;
    EXPECT_EQ(cell.pixelColor(d.center()), QColor(200, 0, 0));
    EXPECT_EQ(cell.pixelColor(d.left() + 1, d.top() + 1), QColor(200, 0, 0));
    EXPECT_EQ(cell.pixelColor(d.right() - 1, d.bottom() - 1), QColor(200, 0, 0));
    if (d.top() > 0) {
      EXPECT_EQ(cell.pixelColor(60, d.top() - 2), QColor(240, 240, 240));
    }
    if (d.bottom() < 179) {
      EXPECT_EQ(cell.pixelColor(60, d.bottom() + 2), QColor(240, 240, 240));
    }
  }
}

TEST(CoverCell, ThumbnailTextDecodesWithLineBreaksAndBadTextGivesNothing) {
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(Solid(40, 60).save(&buffer, "JPEG", 80));
  std::string text = jpeg.toBase64().toStdString();
  text.insert(10, "\r\n");
  text.insert(30, "\n");
  const QImage decoded = DecodeThumbnail(text);
  EXPECT_EQ(decoded.size(), QSize(40, 60));
  for (const std::string& bad :
       {std::string(), std::string("QUJDREVGR0hJSktMTU5PUFFSU1RV").substr(0, 21),
        std::string(40, '!'), QByteArray("not an image at all, really").toBase64().toStdString()})
    EXPECT_TRUE(DecodeThumbnail(bad).isNull()) << bad;
}

TEST(CoverCacheTest, KeepsTheMostRecentlyUsedWithinItsBound) {
  CoverCache cache(2);
  cache.Insert(1, Solid(1, 1));
  cache.Insert(2, Solid(1, 1));
  ASSERT_NE(cache.Find(1), nullptr);  // 1 is now the most recent
  cache.Insert(3, Solid(1, 1));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.Find(1), nullptr);
  EXPECT_EQ(cache.Find(2), nullptr);
  EXPECT_NE(cache.Find(3), nullptr);
  cache.Remove(1);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quillery::test
