// SPDX-License-Identifier: GPL-3.0-or-later
// The editor as the running app opens it: a click on a cover of the main window, the save, and
// the window the app builds again afterwards.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "app/main_window.h"
#include "app/shell_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "edit/ui/metadata_editor.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

class EditFlowTest : public ShellTest {};

TEST_F(EditFlowTest, SavingFromACoverClickRebuildsTheWindowWithTheSelectorsReset) {
  AddBooks(3);
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
  ASSERT_TRUE(Start());
  QPointer<MainWindow> before = TheMainWindow();
  ASSERT_TRUE(before);
  before->typeSelector()->button(1)->click();  // EPUB
  Pump();
  const std::vector<QLabel*> cells = PageCells(Browse());
  ASSERT_EQ(cells.size(), 3u);
  const std::int64_t id = cells[0]->property("bookId").toLongLong();

  // The editor runs its own loop: it is found and saved from inside it.
  bool saved = false;
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* e = qobject_cast<MetadataEditor*>(w);
      if (!e || !e->isVisible() || saved) continue;
      EXPECT_EQ(e->bookId(), id);
      e->rating->setValue(6);
      e->saveButton->click();
      saved = true;
    }
  });
  watch.start();
  QTest::mouseClick(cells[0], Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return saved && TheMainWindow() && before.isNull(); }));
  watch.stop();

  CatalogDatabase* db = Catalogue();
  ASSERT_TRUE(db->query("SELECT rating FROM books WHERE id=" + std::to_string(id) + ";"));
  ASSERT_TRUE(db->nextRow());
  EXPECT_EQ(db->columnInteger64(0), 6);
  db->finishQuery();
  EXPECT_EQ(TheMainWindow()->typeSelector()->checkedId(), 0);  // "All"
  EXPECT_TRUE(TheMainWindow()->searchField()->hasFocus());
  EXPECT_EQ(PageCells(Browse()).size(), 3u);
  EXPECT_TRUE(messages->boxes.empty());
}

}  // namespace
}  // namespace quillery::test
