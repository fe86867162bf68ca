// SPDX-License-Identifier: GPL-3.0-or-later
// The window's kept lists in the running app: a catalogue read on a worker while the window
// shows its loading state, and a row another program added, read on a worker and then listed.
#include <sqlite3.h>

#include <QComboBox>
#include <QLabel>
#include <future>

#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "app/startup.h"
#include "browse/first_page.h"
#include "browse/kept_lists.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

class ListsWorkerTest : public ShellTest {
 protected:
  void TearDown() override {
    KeptLists::LoadAtOnceLimit() = limit_;
    KeptLists::BeforeWorkerLoad() = nullptr;
    FirstPageReader::From() = from_;
    ShellTest::TearDown();
  }
  std::string Status() const { return TheMainWindow()->statusLine()->text().toStdString(); }
  std::vector<std::int64_t> ShownIds() const {
    std::vector<std::int64_t> ids;
    for (const ListedBook& b : Browse().shownBooks) ids.push_back(b.id);
    return ids;
  }
  std::vector<std::int64_t> StatementIds() const {
    std::vector<std::int64_t> ids;
    for (const BookEntry& b : QueryCatalog(*Shell().catalog, SortOrderBy(1))) ids.push_back(b.id);
    return ids;
  }
  std::vector<std::int64_t> CellIds() const {
    std::vector<std::int64_t> ids;
    for (QLabel* cell : PageCells(Browse())) ids.push_back(cell->property("bookId").toLongLong());
    return ids;
  }
  const std::size_t limit_ = KeptLists::LoadAtOnceLimit();
  const std::size_t from_ = FirstPageReader::From();
};

TEST_F(ListsWorkerTest, ACatalogueReadOnAWorkerShowsLoadingThenItsBooks) {
  AddBooks(40);
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
  KeptLists::LoadAtOnceLimit() = 10;
  // The worker waits until the window has been looked at.
  std::promise<void> looked;
  std::shared_future<void> go = looked.get_future().share();
  KeptLists::BeforeWorkerLoad() = [go] { go.wait(); };
  ASSERT_TRUE(StartUp());
  // The window is up before the books are read.
  ASSERT_NE(TheMainWindow(), nullptr);
  EXPECT_TRUE(ListsLoading(Browse()));
  EXPECT_EQ(Status(), kLoadingText);
  EXPECT_FALSE(TheMainWindow()->helpText()->isVisible());
  Pump(100);
  EXPECT_TRUE(ListsLoading(Browse()));  // the window answers its events meanwhile
  looked.set_value();
  ASSERT_TRUE(PumpUntil([] { return !ListsLoading(Browse()); }));
  Pump();
  EXPECT_EQ(ShownIds(), StatementIds());
  EXPECT_EQ(Status(), "40 item(s) found \xE2\x80\xA2 Viewing page 1 / 3");
  EXPECT_EQ(PageCells(Browse()).size(), 15u);
  QComboBox* genres = Browse().controls.valueLists[static_cast<int>(FacetKind::Genre)];
  ASSERT_NE(genres, nullptr);
  ASSERT_EQ(genres->count(), 2);
  EXPECT_EQ(genres->itemText(1).toStdString(), "Genre");
}

// A catalogue large enough: its first page comes from two small statements while the whole
// reading runs, then the lists take over on the same page.
TEST_F(ListsWorkerTest, ALargeCatalogueShowsItsFirstPageBeforeTheWholeReadingEnds) {
  AddBooks(40);
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=2\n");
  KeptLists::LoadAtOnceLimit() = 10;
  FirstPageReader::From() = 10;
  std::promise<void> looked;
  std::shared_future<void> go = looked.get_future().share();
  KeptLists::BeforeWorkerLoad() = [go] { go.wait(); };
  ASSERT_TRUE(StartUp());
  ASSERT_TRUE(PumpUntil([] { return PageCells(Browse()).size() == 15; }));
  EXPECT_TRUE(ListsLoading(Browse()));
  std::vector<std::int64_t> first;
  for (const BookEntry& b : QueryCatalog(*Shell().catalog, SortOrderBy(2) + ", id"))
    if (first.size() < 15) first.push_back(b.id);
  EXPECT_EQ(CellIds(), first);
  EXPECT_EQ(Status(), "40 item(s) found \xE2\x80\xA2 Viewing page 1 / 3");
  // Only the first page is known: the pager waits for the lists, and a page moved to with the
  // keys meanwhile is shown once they are in.
  EXPECT_FALSE(TheMainWindow()->pager()->isEnabled());
  NextPage();
  EXPECT_EQ(Browse().pageIndex, 0);
  EXPECT_EQ(CellIds(), first);
  // A search and its end meanwhile: the first page is read again and shown.
  RunSearch(Browse(), Catalogue(), "Book");
  RunSearch(Browse(), Catalogue(), "");
  ASSERT_TRUE(PumpUntil([&] { return CellIds() == first; }));
  EXPECT_EQ(Status(), "40 item(s) found \xE2\x80\xA2 Viewing page 1 / 3");
  NextPage();
  looked.set_value();
  ASSERT_TRUE(PumpUntil([] { return !ListsLoading(Browse()); }));
  Pump();
  EXPECT_TRUE(TheMainWindow()->pager()->isEnabled());
  EXPECT_EQ(Browse().pageIndex, 1);
  EXPECT_EQ(TheMainWindow()->pager()->value(), 1);
  std::vector<std::int64_t> second;
  for (const BookEntry& b : QueryCatalog(*Shell().catalog, SortOrderBy(2) + ", id"))
    if (second.size() < 30) second.push_back(b.id);
  second.erase(second.begin(), second.begin() + 15);
  EXPECT_EQ(CellIds(), second);
  PreviousPage();
  EXPECT_EQ(CellIds(), first);
}

TEST_F(ListsWorkerTest, ARowAnotherProgramAddedIsListedOnceReadOnAWorker) {
  AddBooks(20);
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
  ASSERT_TRUE(Start());
  ASSERT_EQ(Browse().shownBooks.size(), 20u);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir->file("books.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                other, "INSERT INTO books (type, title, author) VALUES ('pdf', 'Aaa other', 'Z');",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  ChooseSort(Browse(), Catalogue(), *Shell().preferences, 1);
  // What the window had until the worker has read the file again.
  ASSERT_TRUE(PumpUntil([] { return !ListsLoading(Browse()); }));
  Pump();
  ASSERT_EQ(Browse().shownBooks.size(), 21u);
  EXPECT_EQ(Browse().shownBooks.front().title, "Aaa other");
  EXPECT_EQ(ShownIds(), StatementIds());
}

}  // namespace
}  // namespace quillery::test
