// SPDX-License-Identifier: GPL-3.0-or-later
// The editor's windows on the offscreen platform, with the shell's scripted services and a
// real catalogue in a temporary folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "edit/cover_rules.h"
#include "edit/save_edits.h"
#include "edit/ui/edit_actions.h"
#include "edit/ui/metadata_editor.h"
#include "edit/ui/star_rating.h"
#include "edit/ui/token_field.h"
#include "imaging/base64.h"
#include "imaging/image_codec.h"
#include "import/book_files.h"
#include "tests/browse_ui/grid_fixture.h"
#include "toolkit/catalogue_wait.h"

namespace quillery {
namespace {

TEST(TokenField, TypedCommaAndReturnMakeTokensUntilTheNinthWhichIsRefusedVisibly) {
  TokenField field;
  field.setVeto([](int held, int adding) { return TokensAccepted(held, adding); });
  field.setRefusalText("8 tags at most");
  // Seven tokens leave room for exactly one more, so the comma below fills the field and the next
  // token is the ninth.
  field.setTokens({"1", "2", "3", "4", "5", "6", "7"});
  QTest::keyClicks(field.input(), "eight,");
  EXPECT_EQ(field.tokens().size(), 8);
  EXPECT_EQ(field.tokens().last(), "eight");
  // The last free place was taken without a refusal, so the hint must not show yet.
  EXPECT_TRUE(field.input()->placeholderText().isEmpty());
  QTest::keyClicks(field.input(), "nine");
  QTest::keyClick(field.input(), Qt::Key_Return);
  EXPECT_EQ(field.tokens().size(), 8);  // a ninth would be dropped by Save: refused
  // The refused text has to be cleared for the refusal to be seen: a QLineEdit shows its
  // placeholder only while it is empty.
  EXPECT_TRUE(field.input()->text().isEmpty());
  EXPECT_EQ(field.input()->placeholderText(), "8 tags at most");
  // Removing a token makes room again, so the refusal text must go with it.
  field.removeToken(0);
  EXPECT_TRUE(field.input()->placeholderText().isEmpty());
}

TEST(TokenField, PasteOfSeveralIsRefusedAsAWhole) {
  TokenField field;
  field.setVeto([](int held, int adding) { return TokensAccepted(held, adding); });
  field.setTokens({"1", "2", "3", "4", "5", "6", "7"});
  field.input()->setText("x, y");
  field.input()->selectAll();
  // Cutting also empties the line, so the paste that follows adds to nothing left over from
  // before.
  field.input()->cut();  // the clipboard now holds the two tokens
  field.input()->paste();
  // 7 + 2 would be 9, over the limit of 8; taking "x" alone would silently lose "y". With six
  // held, both fit.
  EXPECT_EQ(field.tokens().size(), 7);
  field.setTokens({"1", "2", "3", "4", "5", "6"});
  field.input()->paste();
  EXPECT_EQ(field.tokens(), (QStringList{"1", "2", "3", "4", "5", "6", "x", "y"}));
}

TEST(TokenField, BackspaceOnAnEmptyLineRemovesTheLastToken) {
  TokenField field;
  field.setTokens({"a", "b"});
  QTest::keyClick(field.input(), Qt::Key_Backspace);
  EXPECT_EQ(field.tokens(), QStringList{"a"});
}

TEST(TokenField, AClickAnywhereInTheBoxPutsTheTypingLineInFocus) {
  // The typing line is one row at the top: a click lower in the box, where the user sees room
  // for tags, must still let the next keys type a tag.
  QWidget window;
  // This second line edit takes the focus first, so that the click has to move it; keys that went
  // astray would end up here.
  auto* other = new QLineEdit(&window);
  other->setGeometry(0, 0, 100, 25);
  auto* field = new TokenField(&window);
  field->setGeometry(0, 40, 470, 60);
  window.resize(480, 110);
  window.show();
  QApplication::setActiveWindow(&window);
  // Focus checks need an active window; without this wait hasFocus() could be false for reasons
  // unrelated to the click.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus();
  const QPoint low(300, 45);  // inside the field, below the typing line
  QWidget* hit = field->childAt(low);
  // Guards the test itself: were the typing line to cover this point, the click would focus it
  // anyway and prove nothing.
  ASSERT_NE(hit, field->input());
  // childAt gives null where no child lies, and then the field itself is clicked. Otherwise the
  // point is converted to the child's own coordinates, which mouseClick expects.
  QTest::mouseClick(hit ? hit : field, Qt::LeftButton, {}, hit ? hit->mapFrom(field, low) : low);
  EXPECT_TRUE(field->input()->hasFocus());
  // The keys go to whichever widget has the focus, not straight to the typing line, as a user's
  // keys would.
  QTest::keyClicks(QApplication::focusWidget(), "alpha,");
  EXPECT_EQ(field->tokens(), QStringList{"alpha"});
  EXPECT_TRUE(other->text().isEmpty());
}

// Tests seed the catalogue file first, then call Start, act inside WithEditor or through
// DeleteBook, and finally read the row with Column. Seeding comes before Start because it uses a
// connection of its own, while Column needs the one the shell opens.
class EditorTest : public test::GridUiTest {
 protected:
  void SetUp() override {
    GridUiTest::SetUp();
    // Counters and the default currency depend on the locale, so it is fixed here instead of being
    // taken from the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  void TearDown() override {
    // The default locale is global to the process. Resetting it here also covers the tests that
    // switch to another one halfway.
    QLocale::setDefault(QLocale::c());
    GridUiTest::TearDown();
  }

  // The catalogue opened and the grid listed, as after start-up.
  bool Start() {
    if (!OpenCatalogue()) return false;
    ShowGrid();
    return true;
  }

  // Rows written into the catalogue file before start-up.
  void Seed(const std::string& sql) {
    // A short-lived connection: open creates the table when it is missing, and close ends it
    // before the shell opens the same file.
    CatalogDatabase db(dir->file("books.db"));
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.execute(sql)) << db.lastError();
    db.close();
  }
  // Names and values are pasted into the statement, so text values bring their own quotes. The id
  // is fixed at 1, which allows one call per test, and title, author and genre are filled because
  // a save refuses them blank.
  void SeedBook(const std::string& columns, const std::string& values) {
    Seed("INSERT INTO books (id, type, title, author, genre, " + columns +
         ") VALUES (1, 'epub', 'Title', 'Author', 'Fantasy', " + values + ");");
  }
  // Reads through the shell's own connection. For a deleted book a plain column gives "<no row>",
  // whereas count(*) still yields a row and reads "0".
  std::string Column(const std::string& expression, int id = 1) {
    CatalogDatabase& db = *Shell().db();
    EXPECT_TRUE(
        db.query("SELECT " + expression + " FROM books WHERE id=" + std::to_string(id) + ";"));
    std::string v = db.nextRow() ? db.columnText(0) : "<no row>";
    db.finishQuery();
    return v;
  }

  // Opens the editor and runs `inside` while its own loop runs; an editor still open
  // afterwards is cancelled.
  void WithEditor(std::int64_t id, const std::function<void(MetadataEditor&)>& inside) {
    bool ran = false;
    // OpenMetadataEditor does not return until the editor closes, so the work is queued
    // beforehand; the timer fires once the editor's loop turns.
    QTimer::singleShot(0, [&] {
      // The callback may close the editor, so it is held by a QPointer, which becomes null if the
      // widget is destroyed, and is tested again afterwards.
      QPointer<MetadataEditor> editor;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* e = qobject_cast<MetadataEditor*>(w); e && e->isVisible()) editor = e;
      // Inside the lambda a failed ASSERT just leaves the lambda; `ran` then stays false and the
      // check after the loop reports it too.
      ASSERT_NE(editor, nullptr);
      ran = true;
      inside(*editor);
      // Without this a callback that leaves the editor open would keep its loop, and so the whole
      // test, from ending.
      if (editor && editor->outcome() == MetadataEditor::Outcome::Open) editor->Cancel();
    });
    OpenMetadataEditor(*grid, Db(), id);
    EXPECT_TRUE(ran);
    Pump(100);
  }
};

TEST_F(EditorTest, LoadingShowsTheRowWithinTheControlsRules) {
  // The rating of 0 lies below the range and must show as 1, the tags hold blanks and empty
  // pieces, and the empty currency calls for a default.
  SeedBook(
      "rating, tags, description, date, cost, currency",
      "0, 'a, b,,c ,', '" + std::string(4000, 'x') + "', '2012-05-01T00:00:00+00:00', 12.5, ''");
  ASSERT_TRUE(Start());
  // Switched after Start and before the editor is built, so the editor's defaults and counters
  // follow the German locale.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  WithEditor(1, [](MetadataEditor& e) {
    EXPECT_EQ(e.heading->text(), "Edit EPUB Book Catalog Metadata");
    EXPECT_EQ(e.cover->toolTip(), "Click to replace this thumbnail image");
    EXPECT_EQ(e.windowModality(), Qt::WindowModal);
    EXPECT_EQ(e.size(), QSize(600, 780));
    EXPECT_EQ(e.title->maxLength(), 256);
    EXPECT_EQ(e.cost->maxLength(), 8);
    EXPECT_EQ(e.genre->count(), 53);
    EXPECT_EQ(e.genre->currentText(), "Fantasy");
    EXPECT_EQ(e.currency->count(), 29);
    EXPECT_EQ(e.currency->currentText(), "EUR");  // the locale's code for an empty currency
    // The cost keeps its decimal point even under a locale that writes a comma, because ParseCost
    // would stop at a comma.
    EXPECT_EQ(e.cost->text(), "12.50");
    EXPECT_EQ(e.date->date(), QDate(2012, 5, 1));
    EXPECT_EQ(e.rating->value(), 1);
    EXPECT_EQ(e.stars->value(), 1);
    // Changing the number must move the stars along, as both show the same rating.
    e.rating->setValue(7);
    EXPECT_EQ(e.stars->value(), 7);
    EXPECT_EQ(e.tags->tokens(), (QStringList{"a", "b", "c"}));
    // 4096 - 4000 characters leaves 96. The notes are empty and show their full 1024, with the
    // locale's own group separator.
    EXPECT_EQ(e.descriptionCounter->text(), "Description\n(96 chars remaining)");
    EXPECT_EQ(e.notesCounter->text(), "Notes\n(1.024 chars remaining)");
    e.description->setPlainText(QString(5000, 'y'));
    // 5000 characters exceed the limit by 904; the counter stops at zero instead of going
    // negative.
    EXPECT_EQ(e.descriptionCounter->text(), "Description\n(0 chars remaining)");
  });
}

TEST_F(EditorTest, RatingAboveTenShowsTenAndAnUnparsableDateStartsToday) {
  // The rating is above the range, and the date has no month or day, so LeadingDate finds nothing
  // for the picker to start from.
  SeedBook("rating, date, currency", "12, '1999', 'ILS'");
  ASSERT_TRUE(Start());
  WithEditor(1, [](MetadataEditor& e) {
    EXPECT_EQ(e.rating->value(), 10);
    EXPECT_EQ(e.stars->value(), 10);
    EXPECT_EQ(e.date->date(), QDate::currentDate());
    EXPECT_EQ(e.currency->currentText(), "ILS");  // kept although not one of the list's codes
    EXPECT_EQ(e.notesCounter->text(), "Notes\n(1,024 chars remaining)");
  });
}

TEST_F(EditorTest, SavingARatingKeepsEveryUntouchedValueAsLoaded) {
  // Longer than an edited description may be, so it survives just as long as the save treats the
  // field as untouched.
  const std::string description(5000, 'd');
  const std::string publisher(150, 'p');
  SeedBook("publisher, description, date, rating, tags, currency, modification_date",
           "'" + publisher + "', '" + description +
               "', '2012-05-01T00:00:00+00:00', 12, 'a, b,,c ,', '', '2000-01-01 00:00:00'");
  ASSERT_TRUE(Start());
  WithEditor(1, [](MetadataEditor& e) {
    // The one control changed. The stored rating was 12 and shows as 10, but what is saved is the
    // new 6.
    e.rating->setValue(6);
    QTest::mouseClick(e.saveButton, Qt::LeftButton);
  });
  EXPECT_EQ(Column("rating"), "6");
  EXPECT_EQ(Column("date"), "2012-05-01T00:00:00+00:00");
  EXPECT_EQ(Column("description"), description);
  EXPECT_EQ(Column("publisher"), publisher);
  // The token field shows three tidy tags, yet the stored text with its blanks and empty pieces
  // must come back unchanged.
  EXPECT_EQ(Column("tags"), "a, b,,c ,");
  // The editor shows a default code for an empty currency; showing it must not store it.
  EXPECT_EQ(Column("currency"), "");
  EXPECT_EQ(Column("abs(julianday('now') - julianday(modification_date)) * 86400 < 10"), "1");
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(messages->boxes.empty());
}

TEST_F(EditorTest, EditedValuesFollowTheSaveRules) {
  SeedBook("date, cost, rating", "'2012-05-01', 3, 4");
  ASSERT_TRUE(Start());
  WithEditor(1, [](MetadataEditor& e) {
    // setText emits textChanged but not textEdited, so this passes only if a change is noticed
    // without relying on typed input.
    e.title->setText("O'Brien's Tale");
    e.date->setDate(QDate(1969, 12, 31));
    e.cost->setText("7.999");
    e.tags->addTokens({"a", "b"});
    // The text box accepts all 5000 characters, and the limit is applied when saving, as the
    // stored length below shows.
    e.description->setPlainText(QString(5000, 'x'));
    e.saveButton->click();
  });
  EXPECT_EQ(Column("title"), "O'Brien's Tale");
  EXPECT_EQ(Column("date"), "1969-12-31");
  EXPECT_EQ(Column("printf('%.2f', cost)"), "8.00");
  EXPECT_EQ(Column("tags"), "a,b");
  EXPECT_EQ(Column("length(description)"), "4096");
  EXPECT_EQ(Column("rating"), "4");
}

TEST_F(EditorTest, BlankRequiredFieldsAreRefused) {
  SeedBook("rating", "1");
  ASSERT_TRUE(Start());
  WithEditor(1, [this](MetadataEditor& e) {
    e.genre->setEditText("");
    e.saveButton->click();
    EXPECT_EQ(e.outcome(), MetadataEditor::Outcome::Open);
    EXPECT_TRUE(e.isVisible());
    // The blank genre brings two boxes in this order: one naming the field, then the one for the
    // three required fields. The editor stays open, so the same session can correct the values and
    // save.
    EXPECT_EQ(messages->Texts(),
              (std::vector<std::string>{"The Genre field cannot be blank!\n",
                                        "The Title, Author, and Genre fields cannot be blank!\n"}));
    EXPECT_EQ(messages->boxes.back().title, "Error!");
    EXPECT_EQ(messages->boxes.back().kind, MessageKind::Error);
    e.title->setText(" ");  // spaces are not blank
    e.genre->setEditText("Other");
    e.saveButton->click();
  });
  // The single space is stored as the title, so it stands in front of the genre in the joined
  // text.
  EXPECT_EQ(Column("title || genre"), " Other");
}

// A new title saved while the save cannot happen: the editor stays, open, with the new title.
void ChangeTitleAndSaveInVain(MetadataEditor& e) {
  e.title->setText("Changed");
  // click() returns after the save attempt and its message boxes are done, so the checks below see
  // the final state.
  e.saveButton->click();
  EXPECT_EQ(e.outcome(), MetadataEditor::Outcome::Open);
  EXPECT_TRUE(e.isVisible());
  EXPECT_EQ(e.title->text(), "Changed");
}

TEST_F(EditorTest, AFailingUpdateShowsItsMessageAndKeepsTheEditorWithTheValues) {
  SeedBook("rating", "3");
  // Added while seeding, after the row exists. It refuses updates alone, so the editor can still
  // load the book.
  Seed("CREATE TRIGGER refuse BEFORE UPDATE ON books BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_TRUE(Start());
  WithEditor(1, [&](MetadataEditor& e) {
    ChangeTitleAndSaveInVain(e);
    // Checked inside the callback because WithEditor cancels the open editor afterwards, and
    // cancelling rebuilds the grid.
    EXPECT_EQ(rebuilds, 0);
  });
  EXPECT_EQ(messages->Texts(),
            std::vector<std::string>{"Failed to update the Book entry: refused\n"});
  EXPECT_EQ(Column("title"), "Title");
}

TEST_F(EditorTest, SavingABookAnotherProgramDeletedSaysSoAndCloses) {
  SeedBook("rating", "3");
  ASSERT_TRUE(Start());
  ASSERT_EQ(grid->shownBooks.size(), 1u);
  WithEditor(1, [&](MetadataEditor& e) {
    e.title->setText("Changed");
    test::OtherProgramLock other(Shell().databasePath);
    // The delete is carried out and the lock given up before the save, so the save finds the row
    // missing instead of the catalogue busy.
    other.Release("DELETE FROM books WHERE id=1;");
    e.saveButton->click();
    EXPECT_EQ(e.outcome(), MetadataEditor::Outcome::BookGone);
  });
  EXPECT_EQ(messages->Texts(), std::vector<std::string>{kBookGoneMessage});
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Error);
  // The editor closes by itself here, with one rebuild, so the deleted book does not stay in the
  // grid.
  EXPECT_EQ(rebuilds, 1);
  // The other program's change is read on a worker; the list it brings replaces the one shown.
  ASSERT_TRUE(PumpUntil([this] { return !ListsLoading(*grid); }));
  EXPECT_EQ(grid->shownBooks.size(), 0u);  // the rebuilt window lists the catalogue as it now is
}

// Another program holds the write lock: the save waits with the event loop turning under a busy
// cursor, asks, and No keeps the editor and its values; once the lock is gone Yes saves.
TEST_F(EditorTest, SaveWaitsForAnotherProgramsLockAndAsksBeforeGivingUp) {
  SeedBook("rating", "3");
  ASSERT_TRUE(Start());
  auto other = std::make_unique<test::OtherProgramLock>(Shell().databasePath);
  int busyTicks = 0;
  // This timer runs on the event loop of the window's thread, so it ticks during the wait only if
  // the save keeps that loop turning; ticks without the wait cursor are not counted.
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const QCursor* c = QApplication::overrideCursor();
    if (c && c->shape() == Qt::WaitCursor) ++busyTicks;
  });
  ticker.start();
  std::vector<int> ticksAtQuestion;
  std::vector<bool> cursorAtQuestion;
  messages->onShow = [&](const RecordedBox& box) {
    if (box.text != kCatalogueInUseQuestion) return;
    ticksAtQuestion.push_back(busyTicks);
    cursorAtQuestion.push_back(QApplication::overrideCursor() != nullptr);
    // The lock is let go as the second question appears and before its answer is acted on, so the
    // Yes leads to an attempt that can succeed.
    if (ticksAtQuestion.size() == 2) other->Release();
  };
  // In the order the boxes come: No to the first question, OK to the failure message that follows
  // it, Yes to the question of the second save.
  messages->answers = {kAnswerNo, kAnswerOk, kAnswerYes};
  WithEditor(1, [&](MetadataEditor& e) {
    ChangeTitleAndSaveInVain(e);
    e.saveButton->click();
    EXPECT_EQ(e.outcome(), MetadataEditor::Outcome::Saved);
  });
  EXPECT_EQ(messages->Texts(),
            (std::vector<std::string>{kCatalogueInUseQuestion,
                                      "Failed to update the Book entry: database is locked\n",
                                      kCatalogueInUseQuestion}));
  EXPECT_EQ(messages->boxes[0].title, "Confirmation");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Confirmation);
  ASSERT_EQ(ticksAtQuestion.size(), 2u);
  // At 20 ms a tick, more than ten ticks means roughly 200 ms or more of waiting before the
  // question.
  EXPECT_GT(ticksAtQuestion[0], 10);  // the loop turned, under the busy cursor, while it waited
  EXPECT_EQ(cursorAtQuestion, (std::vector<bool>{false, false}));  // the question has the arrow
  // Override cursors form a stack, so a wait that did not restore its own would leave the whole
  // application with the busy cursor.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Column("title"), "Changed");
}

TEST_F(EditorTest, CancelAndEscapeKeepTheRowAndRebuild) {
  SeedBook("rating", "3");
  ASSERT_TRUE(Start());
  for (bool escape : {false, true}) {
    // The counter runs on through both passes, so each one compares with its own starting value.
    const int before = rebuilds;
    WithEditor(1, [escape](MetadataEditor& e) {
      e.title->setText("Changed");
      if (escape) {
        QTest::keyClick(&e, Qt::Key_Escape);
      } else {
        e.cancelButton->click();
      }
      EXPECT_EQ(e.outcome(), MetadataEditor::Outcome::Cancelled);
    });
    EXPECT_EQ(Column("title"), "Title");
    // Cancelling rebuilds the grid too; a cover replaced in the editor is stored before Cancel, so
    // the grid may be out of date.
    EXPECT_EQ(rebuilds, before + 1);
    EXPECT_EQ(grid->pageIndex, 0);
  }
}

// An image file of the given size, written with the catalogue's own JPEG encoder.
std::string WriteJpeg(const std::string& path, int width, int height) {
  // Three bytes per pixel, one even grey. The cast comes first so that the product is computed in
  // size_t and not in int.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 90);
  const auto jpeg = EncodeJpeg(rgb.data(), width, height);
  // If encoding fails an empty file is written; the editor refuses it, and the test fails on the
  // cover size it expects.
  test::WriteFile(path, jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string());
  return path;
}

QSize StoredCoverSize(const std::string& base64) {
  const auto bytes = DecodeBase64(base64);
  const auto image = bytes ? DecodeImage(*bytes) : std::nullopt;
  // Anything that cannot be decoded gives an invalid QSize, which equals none of the sizes the
  // tests ask for.
  return image ? QSize(image->width, image->height) : QSize();
}

TEST_F(EditorTest, ReplacedCoverIsShownAndStoredAndSurvivesCancel) {
  std::vector<std::uint8_t> rgb(120 * 180 * 3, 200);
  SeedBook("imageData", "'" + EncodeJpegBase64(rgb.data(), 120, 180).value_or("") + "'");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitForCovers());  // the editor shows the grid's cell once it is held
  // The answer the scripted file dialog gives when the cover is clicked. 1000 x 500 scales by 0.12
  // to 120 x 60, a shape unlike the old cover's.
  dialogs->answers = {WriteJpeg(dir->file("wide.jpg"), 1000, 500)};
  WithEditor(1, [](MetadataEditor& e) {
    EXPECT_EQ(e.cover->pixmap().size(), QSize(120, 180));  // the grid's cover cell
    QTest::mouseClick(e.cover, Qt::LeftButton);
    EXPECT_EQ(e.cover->pixmap().size(), QSize(120, 60));
    e.cancelButton->click();
  });
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].title, "Select a Cover Image");
  EXPECT_EQ(dialogs->calls[0].filter, "Images (*.png;*.jpg;*.jpeg)|*.png;*.jpg;*.jpeg");
  // What is stored is the scaled picture, not the 1000 pixel wide original, and Cancel did not
  // take it back.
  EXPECT_EQ(StoredCoverSize(Column("imageData")), QSize(120, 60));
  EXPECT_TRUE(messages->boxes.empty());
}

// Another program holds the write lock: the cover's write waits with the event loop turning,
// then asks; Yes once the lock is gone stores it. No gives up: shown, not stored, as before.
TEST_F(EditorTest, ReplacedCoverWaitsForAnotherProgramsLockWithTheWindowAnswering) {
  SeedBook("imageData", "'OLD'");
  ASSERT_TRUE(Start());
  // The two shapes tell the attempts apart: the wide one fits as 120 x 60, the tall one, scaled by
  // 0.18, as 90 x 180.
  dialogs->answers = {WriteJpeg(dir->file("wide.jpg"), 1000, 500),
                      WriteJpeg(dir->file("tall.jpg"), 500, 1000)};
  auto other = std::make_unique<test::OtherProgramLock>(Shell().databasePath);
  int turns = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
  ticker.start();
  std::vector<int> turnsAtQuestion;
  messages->onShow = [&](const RecordedBox& box) {
    if (box.text != kCatalogueInUseQuestion) return;
    turnsAtQuestion.push_back(turns);
    // Released at the second question, so the write tried again after Yes goes through.
    if (turnsAtQuestion.size() == 2) other->Release();
  };
  messages->answers = {kAnswerNo, kAnswerYes};
  WithEditor(1, [&](MetadataEditor& e) {
    QTest::mouseClick(e.cover, Qt::LeftButton);
    EXPECT_EQ(e.cover->pixmap().size(), QSize(120, 60));
    // After No the new picture is on screen while the row still holds the old value. Reading works
    // during the lock because it holds off writers, not readers.
    EXPECT_EQ(Column("imageData"), "OLD");
    QTest::mouseClick(e.cover, Qt::LeftButton);
    EXPECT_EQ(e.cover->pixmap().size(), QSize(90, 180));
    e.cancelButton->click();
  });
  EXPECT_EQ(messages->Texts(),
            (std::vector<std::string>{kCatalogueInUseQuestion, kCatalogueInUseQuestion}));
  ASSERT_EQ(turnsAtQuestion.size(), 2u);
  EXPECT_GT(turnsAtQuestion[0], 10);  // the loop turned while the write waited
  // The tall size proves that the second picture was stored and the refused first one was not
  // written later.
  EXPECT_EQ(StoredCoverSize(Column("imageData")), QSize(90, 180));
}

TEST_F(EditorTest, CoverFilesThatCannotBeUsedShowTheirMessage) {
  SeedBook("imageData", "'OLD'");
  ASSERT_TRUE(Start());
  test::WriteFile(dir->file("big.jpg"), std::string(kCoverFileLimit + 1, 'x'));
  test::WriteFile(dir->file("empty.jpg"), "");
  test::WriteFile(dir->file("text.jpg"), "no image here");
  // One answer for each of the four clicks. The last, an empty path, is a dialog closed without a
  // choice and brings no box, hence three messages.
  dialogs->answers = {dir->file("big.jpg"), dir->file("empty.jpg"), dir->file("text.jpg"), ""};
  WithEditor(1, [](MetadataEditor& e) {
    for (int i = 0; i < 4; ++i) QTest::mouseClick(e.cover, Qt::LeftButton);
  });
  // The empty file gets the same text as the oversized one, since a single size check refuses
  // both; the third file passes it and fails when decoded.
  EXPECT_EQ(messages->Texts(),
            (std::vector<std::string>{"The selected image is too large (max 3 MB).\n",
                                      "The selected image is too large (max 3 MB).\n",
                                      "Unable to load the selected image!\n"}));
  EXPECT_EQ(Column("imageData"), "OLD");
}

TEST_F(EditorTest, DeleteAsksFirstAndNoChangesNothing) {
  // The NULL title makes the question quote nothing, as it would for an empty title.
  Seed("INSERT INTO books (id, type, title) VALUES (1, 'epub', 'One'), (2, 'pdf', NULL);");
  ASSERT_TRUE(Start());
  messages->answers = {kAnswerNo, kAnswerYes};
  DeleteBook(*grid, Db(), 2);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Confirmation");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::DestructiveConfirmation);
  EXPECT_EQ(messages->boxes[0].text, "Do you want to delete the entry for \u201C\u201D?\n");
  // After No the row must still be there; the same call is then repeated with Yes.
  EXPECT_EQ(Column("count(*)", 2), "1");
  DeleteBook(*grid, Db(), 2);
  EXPECT_EQ(Column("count(*)", 2), "0");
  EXPECT_EQ(Column("count(*)", 1), "1");
  // One alert for each of the two questions; the deletion that went through adds no sound.
  EXPECT_EQ(sounds->played, (std::vector<std::string>{"alert", "alert"}));
}

// A delete that fails says why, in SQLite's words, and the book stays listed and stored.
TEST_F(EditorTest, DeleteThatFailsSaysWhyAndKeepsTheBook) {
  Seed("INSERT INTO books (id, type, title) VALUES (1, 'epub', 'One'), (2, 'epub', 'Two');");
  // Refuses deletions from within SQLite, so the failure comes after the user has agreed.
  Seed("CREATE TRIGGER refuse BEFORE DELETE ON books BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_TRUE(Start());
  messages->answers = {kAnswerYes};
  DeleteBook(*grid, Db(), 1);
  EXPECT_EQ(messages->Texts(), (std::vector<std::string>{
                                   DeleteQuestion("One"),
                                   "Could not delete the entry for \u201COne\u201D: refused\n"}));
  EXPECT_EQ(messages->boxes[1].kind, MessageKind::Error);
  EXPECT_EQ(Column("count(*)", 1), "1");
  EXPECT_EQ(grid->shownBooks.size(), 2u);

  // Another program holding the write lock: asked, and No gives up with SQLite's words.
  ASSERT_TRUE(Shell().db()->execute("DROP TRIGGER refuse;"));
  messages->boxes.clear();
  {
    test::OtherProgramLock other(Shell().databasePath);
    messages->answers = {kAnswerYes, kAnswerNo};
    DeleteBook(*grid, Db(), 1);
  }
  EXPECT_EQ(messages->Texts(),
            (std::vector<std::string>{DeleteQuestion("One"), kCatalogueInUseQuestion,
                                      "Could not delete the entry for \u201COne\u201D: "
                                      "database is locked\n"}));
  EXPECT_EQ(Column("count(*)", 1), "1");
  EXPECT_EQ(grid->shownBooks.size(), 2u);
  // A failed deletion must not leave a transaction open on the shared connection, where later
  // writes would join it.
  EXPECT_FALSE(Shell().db()->inTransaction());

  messages->answers = {kAnswerYes};
  DeleteBook(*grid, Db(), 1);
  EXPECT_EQ(Column("count(*)", 1), "0");
  EXPECT_EQ(grid->shownBooks.size(), 1u);
}

TEST_F(EditorTest, DeleteOnAFullDiskSaysSoAndKeepsTheBook) {
  test::SmallDisk disk(*dir, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root; full disk not tried";
  // Set before Start, which opens the catalogue at this path; the seeding below uses the same one.
  Shell().databasePath = disk.file("books.db");
  {
    CatalogDatabase db(Shell().databasePath);
    ASSERT_TRUE(db.open());
    // Each description is 40,000 characters of random hex, far more than one database page holds,
    // so the books spread over many pages.
    ASSERT_TRUE(
        db.execute("INSERT INTO books (id, type, title, description) VALUES "
                   "(1, 'epub', 'One', hex(randomblob(20000))), "
                   "(2, 'epub', 'Two', hex(randomblob(20000)));"));
    db.close();
  }
  ASSERT_TRUE(Start());
  // The log starts empty, so the deletion needs new space on the disk.
  ASSERT_TRUE(Shell().db()->execute("PRAGMA wal_checkpoint(TRUNCATE);"));
  disk.Fill();
  messages->answers = {kAnswerYes};
  DeleteBook(*grid, Db(), 1);
  // Just the question and the error: a full disk is reported at once, without the question asked
  // for a locked catalogue.
  ASSERT_EQ(messages->boxes.size(), 2u);
  EXPECT_EQ(messages->boxes[1].text,
            "Could not delete the entry for \u201COne\u201D: database or disk is full\n");
  EXPECT_EQ(grid->shownBooks.size(), 2u);
  // Space is given back before the row is read, so the check of the stored data does not depend on
  // the full disk.
  disk.Unfill();
  EXPECT_EQ(Column("count(*)", 1), "1");
  EXPECT_FALSE(Shell().db()->inTransaction());
}

TEST_F(EditorTest, DeleteQuotesTheListedTitleAsStored) {
  // The title holds straight quotes, which must show unchanged between the typographic ones.
  Seed("INSERT INTO books (id, type, title) VALUES (1, 'epub', 'Say \"Hi\"');");
  ASSERT_TRUE(Start());
  ASSERT_EQ(grid->shownBooks.size(), 1u);
  messages->answers = {kAnswerYes};
  DeleteBook(*grid, Db(), 1);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].text,
            "Do you want to delete the entry for \u201CSay \"Hi\"\u201D?\n");
  EXPECT_EQ(grid->shownBooks.size(), 0u);
  EXPECT_EQ(Column("count(*)", 1), "0");
}

// The recorded file of a book, as the catalogue would give it.
BookFileRecord FileAt(const std::string& path) {
  BookFileRecord r;
  r.bookId = 1;
  r.path = path;
  // Matches the four bytes "book" that the test of the desktop buttons writes.
  r.size = 4;
  r.hash = std::string(32, '0');
  return r;
}

TEST_F(EditorTest, WithoutAFileRecordOpenBookAndShowInFolderAreDisabledInTheFreeBand) {
  SeedBook("rating", "3");
  ASSERT_TRUE(Start());
  WithEditor(1, [](MetadataEditor& e) {
    EXPECT_FALSE(e.bookFile().has_value());
    EXPECT_EQ(e.cover->toolTip(), "Click to replace this thumbnail image");
    for (QPushButton* b : {e.openBookButton, e.showInFolderButton}) {
      EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
      // A disabled button has to say why, so its tip is checked along with its state.
      EXPECT_TRUE(b->toolTip().contains("does not know this book's file"))
          << b->toolTip().toStdString();
      // Inside the band left of Cancel, clear of every control the window had before.
      EXPECT_TRUE(QRect(20, 740, 351, 26).contains(b->geometry())) << b->text().toStdString();
      EXPECT_FALSE(b->geometry().intersects(e.cancelButton->geometry()));
      EXPECT_FALSE(b->geometry().intersects(e.notes->geometry()));
      // Disabled but not hidden, so the explanation in the tip can be found.
      EXPECT_TRUE(b->isVisibleTo(&e));
      // The label must fit the fixed place; a wider text or font would be cut.
      EXPECT_LE(b->sizeHint().width(), b->width()) << "label cut off: " << b->text().toStdString();
    }
    EXPECT_FALSE(e.openBookButton->geometry().intersects(e.showInFolderButton->geometry()));
  });
  EXPECT_TRUE(urls->opened.empty());
  EXPECT_TRUE(messages->boxes.empty());
}

TEST_F(EditorTest, OpenBookAndShowInFolderHandTheRecordedFileToTheDesktop) {
  SeedBook("rating", "3");
  ASSERT_TRUE(Start());
  // A name that is not UTF-8 reaches the desktop as its own bytes.
  const std::string folder = dir->file("Shelf 1");
  // The byte E9 by itself is not valid UTF-8. The space after it also ends the hex escape, which
  // would otherwise take in following hex digits.
  const std::string path = folder + "/caf\xe9 #1.epub";
  test::WriteFile(path, "book");
  const std::string folderUrl = "file://" + dir->path().string() + "/Shelf%201";
  // Percent-encoding works byte by byte: E9 becomes %E9, the space %20, and # becomes %23, as a
  // bare # would start the URL's fragment and cut off the name.
  const std::string fileUrl = folderUrl + "/caf%E9%20%231.epub";
  for (bool managerAnswers : {true, false}) {
    // The recorders keep what they saw, so both are emptied before the second round.
    urls->opened.clear();
    fileManager->shown.clear();
    fileManager->answers = managerAnswers;
    WithEditor(1, [&](MetadataEditor& e) {
      e.SetBookFile(FileAt(path));
      EXPECT_TRUE(e.openBookButton->isEnabled());
      EXPECT_TRUE(e.showInFolderButton->isEnabled());
      EXPECT_TRUE(e.cover->toolTip().startsWith("Click to replace this thumbnail image\n"));
      // The compared text stops before the byte that is not UTF-8, so the test does not fix how
      // that byte is displayed.
      EXPECT_TRUE(e.cover->toolTip().contains("Shelf 1/caf"));
      e.openBookButton->click();
      e.showInFolderButton->click();
      EXPECT_EQ(e.outcome(), MetadataEditor::Outcome::Open);  // the editor stays open
    });
    EXPECT_EQ(fileManager->shown, std::vector<std::string>{fileUrl});
    // Without a file manager on the bus, the folder itself is opened.
    std::vector<std::string> expected = {fileUrl};
    // Open Book accounts for the file URL in both rounds; the folder URL is added when no file
    // manager answers Show in Folder.
    if (!managerAnswers) expected.push_back(folderUrl);
    EXPECT_EQ(urls->opened, expected);
    EXPECT_TRUE(messages->boxes.empty());
  }
  // The URL names the same bytes again.
  const QUrl url(QString::fromStdString(fileUrl), QUrl::StrictMode);
  EXPECT_TRUE(url.isValid());
  // Decoding the encoded URL must give back the path byte for byte, including the one that is not
  // UTF-8.
  EXPECT_EQ(QByteArray::fromPercentEncoding(url.toEncoded()).toStdString(), "file://" + path);
}

TEST_F(EditorTest, ARecordedFileThatIsGoneGivesTheErrorBoxForEitherButton) {
  SeedBook("rating", "3");
  ASSERT_TRUE(Start());
  const std::string gone = dir->file("moved away.epub");
  test::WriteFile(dir->file("a folder.epub/inside"), "x");  // a folder by the name is no file
  // One path does not exist and the other is a folder with a book's name; both must be treated as
  // a missing file.
  for (const std::string& path : {gone, dir->file("a folder.epub")}) {
    messages->boxes.clear();
    WithEditor(1, [&](MetadataEditor& e) {
      e.SetBookFile(FileAt(path));
      e.openBookButton->click();
      e.showInFolderButton->click();
    });
    // One box per click: the check is made when a button is pressed, and the editor stays usable
    // after the first error.
    ASSERT_EQ(messages->boxes.size(), 2u);
    for (const RecordedBox& box : messages->boxes) {
      EXPECT_EQ(box.title, "Error!");
      EXPECT_EQ(box.kind, MessageKind::Error);
      EXPECT_EQ(box.text, "The book file could not be found:\n" + path + "\n");
    }
  }
  // The file is checked before anything is handed on, so neither the desktop nor the file manager
  // was asked.
  EXPECT_TRUE(urls->opened.empty());
  EXPECT_TRUE(fileManager->shown.empty());
}

TEST_F(EditorTest, DeletingABookOnPageOnePullsTheNextBookIntoItsLastCell) {
  AddBooks(31);  // pages of 15, 15 and 1
  ASSERT_TRUE(Start());
  ASSERT_EQ(grid->shownBooks.size(), 31u);
  // The ids are copied before the deletion, because the list is rebuilt and its positions shift.
  const std::int64_t first = grid->shownBooks.at(0).id;
  const std::int64_t firstOfPage2 = grid->shownBooks.at(15).id;
  messages->answers = {kAnswerYes};
  DeleteBook(*grid, Db(), first);
  EXPECT_EQ(Column("count(*)", first), "0");
  EXPECT_EQ(grid->shownBooks.size(), 30u);
  // The book at index 15 moves to 14, the last of the fifteen cells on page one.
  EXPECT_EQ(grid->shownBooks.at(14).id, firstOfPage2);
  EXPECT_EQ(grid->pageIndex, 0);
  // 30 books fill exactly two pages, so the third page, which held a single book, is gone.
  EXPECT_EQ(grid->pageCount, 2);
}

TEST_F(EditorTest, DeletingTheOnlyBookOfTheLastPageShowsThePageBefore) {
  AddBooks(16);
  ASSERT_TRUE(Start());
  // The pager counts from zero: value 1 is the second page, holding the sixteenth book alone.
  grid->controls.pager->setValue(1);
  ASSERT_EQ(grid->pageIndex, 1);
  messages->answers = {kAnswerYes};
  DeleteBook(*grid, Db(), grid->shownBooks.at(15).id);
  EXPECT_EQ(grid->shownBooks.size(), 15u);
  // With 15 books left, index 1 no longer names a page, so the grid must step back instead of
  // showing an empty one.
  EXPECT_EQ(grid->pageIndex, 0);
  EXPECT_EQ(grid->pageCount, 1);
}

}  // namespace
}  // namespace quillery
