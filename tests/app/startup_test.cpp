// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up, preferences, the welcome message, the menus and quitting, on a real catalogue.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>
#include <QTest>

#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "app/startup.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "generated/version.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

// Starts the shell on prepared files and checks what the user would meet: boxes, sounds, menus,
// opened links and the status at quitting. Preferences and the database path have to be in place
// before the start, which reads them. Most of the evidence comes from the recording services of
// the fixture, while stored settings are read back from the file itself, where a missing key gives
// -1. A start without NoWelcome=1 shows the welcome first, so such tests clear the recorded boxes
// before they act.
int StoredInt(const std::string& path, const char* key) {
  QSettings s(QString::fromStdString(path), QSettings::IniFormat);
  return s.value(key, -1).toInt();
}

TEST_F(ShellTest, CatalogueThatCannotOpenIsReportedAndTheRunEndsWithStatusZero) {
  WriteFile(dir->file("plain-file"), "x");
  // A plain file stands where a folder is needed, so opening the database fails whoever runs the
  // test.
  Shell().databasePath = dir->file("plain-file/books.db");
  EXPECT_EQ(RunApplication(*static_cast<QApplication*>(QCoreApplication::instance())), 0);
  ASSERT_EQ(messages->boxes.size(), 1u);
  const RecordedBox& box = messages->boxes[0];
  EXPECT_EQ(box.title, "Error!");
  EXPECT_EQ(box.kind, MessageKind::Error);
  // Searching backwards from position 0 can only match at the start, so this asks whether the text
  // begins with these words.
  EXPECT_EQ(box.text.rfind("Cannot open the database: ", 0), 0u) << box.text;
  // Longer than the fixed words and the line end together, so some reason stands between them.
  EXPECT_GT(box.text.size(), std::string("Cannot open the database: \n").size());
  EXPECT_EQ(box.text.back(), '\n');
  EXPECT_EQ(TheMainWindow(), nullptr);
}

// A catalogue whose header is damaged must not show as an empty catalogue.
TEST_F(ShellTest, DamagedCatalogueIsNamedWithARestoreHintAndLeftUntouched) {
  const std::string path = dir->file("damaged.db");
  // The text is 16 bytes long, as is the mark at the head of every SQLite file, so the whole mark
  // is wrong and not only a part of it.
  WriteFile(path, std::string("Not a catalogue!") + std::string(8192, '\x5a'));
  Shell().databasePath = path;
  EXPECT_EQ(RunApplication(*static_cast<QApplication*>(QCoreApplication::instance())), 0);
  ASSERT_EQ(messages->boxes.size(), 1u);
  const RecordedBox& box = messages->boxes[0];
  EXPECT_EQ(box.title, "Error!");
  EXPECT_EQ(box.kind, MessageKind::Error);
  EXPECT_EQ(box.text, "The catalogue file " + path +
                          " is damaged (file is not a database). Nothing more was written into "
                          "it. Restore it from a backup, or move it away to start a new "
                          "catalogue.\n");
  EXPECT_EQ(TheMainWindow(), nullptr);
  // Compared in full, since even one changed byte could spoil a later attempt to rescue the file.
  EXPECT_EQ(ReadFile(path), std::string("Not a catalogue!") + std::string(8192, '\x5a'));
}

// A page damaged while the app runs: the next list fails on it, and the user is told so instead
// of being shown a short or empty catalogue as if that were all.
TEST_F(ShellTest, DamageMetAfterStartUpIsReportedOnce) {
  AddBooks(400);
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\n");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(messages->boxes.empty());
  CatalogDatabase& db = *Shell().catalog;
  // Everything in the file itself, then the listing index's root page overwritten in place.
  ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE);")) << db.lastError();
  std::int64_t root = 0, pageSize = 0;
  ASSERT_TRUE(db.query("SELECT rootpage FROM sqlite_master WHERE name='idx_books_list';") &&
              db.nextRow());
  root = db.columnInteger64(0);
  // Each query is finished once its value is read, so no statement is left open when the file is
  // overwritten below.
  db.finishQuery();
  ASSERT_TRUE(db.query("PRAGMA page_size;") && db.nextRow());
  pageSize = db.columnInteger64(0);
  db.finishQuery();
  // Page 1 holds the file's header and the schema. Damage there would be a different case from a
  // broken index.
  ASSERT_GT(root, 1);
  {
    // Opened for reading as well as writing, because opening for output alone would empty the
    // file.
    std::fstream file(dir->file("books.db"), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so page 5 with pages of 4096 bytes begins at 4 * 4096 = 16384.
    file.seekp((root - 1) * pageSize);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }
  // The kept lists hold what was read before the damage: dropped, the next listing reads the
  // file whole and meets it.
  ForgetKeptLists(Browse());
  ChooseSort(Browse(), Catalogue(), *Shell().preferences, 2);
  // The listing may be read on a worker, so the box is waited for and not expected at once.
  ASSERT_TRUE(PumpUntil([&] { return !messages->boxes.empty(); }));
  // A second listing after the report. The count of one below shows that it does not bring up the
  // box again.
  ChooseSort(Browse(), Catalogue(), *Shell().preferences, 1);
  Pump();
  ASSERT_EQ(messages->boxes.size(), 1u);
  const RecordedBox& box = messages->boxes[0];
  EXPECT_EQ(box.title, "Error!");
  EXPECT_EQ(box.kind, MessageKind::Error);
  // Only the beginning is compared, as the reason in brackets is left open here.
  EXPECT_EQ(box.text.rfind("The catalogue file " + dir->file("books.db") + " is damaged (", 0), 0u)
      << box.text;
  EXPECT_TRUE(db.damaged());
}

TEST_F(ShellTest, FirstStartWritesTheDefaultsBeforeTheWelcomeShows) {
  // The checks in the callback run only if a box is shown. Without this flag a start that shows
  // none would pass them unnoticed.
  bool seen = false;
  messages->onShow = [&](const RecordedBox& box) {
    seen = true;
    EXPECT_EQ(box.form, RecordedBox::Form::Alert);
    // Read from the file while the box is still up, which proves that the defaults were stored
    // before the user answered.
    EXPECT_EQ(StoredInt(PreferencesPath(), "NoWelcome"), 0);
    EXPECT_EQ(StoredInt(PreferencesPath(), "Sort"), 1);
    EXPECT_EQ(sounds->played, std::vector<std::string>{"welcome 0.8"});
  };
  ASSERT_TRUE(Start());
  ASSERT_TRUE(seen);
  const RecordedBox& box = messages->boxes.at(0);
  EXPECT_EQ(box.text, kWelcomeMessage);
  EXPECT_EQ(box.informative, kWelcomeText);
  EXPECT_EQ(box.suppressionTitle, "Don't show this message again");
  // The sound had ended by the time the box closed, so it was let go.
  EXPECT_FALSE(sounds->FileSoundHeld());
  ASSERT_NE(TheMainWindow(), nullptr);
  EXPECT_TRUE(TheMainWindow()->isVisible());
}

TEST_F(ShellTest, WelcomeSoundStillPlayingIsKeptAndTickedBoxSilencesTheNextStart) {
  // The sound outlasts the box here, so the shell must go on holding it after the welcome is
  // closed.
  sounds->filesKeepPlaying = true;
  messages->answers = {1};  // tick "Don't show this message again"
  ASSERT_TRUE(Start());
  EXPECT_TRUE(sounds->FileSoundHeld());
  EXPECT_EQ(StoredInt(PreferencesPath(), "NoWelcome"), 1);

  // A second run with the same preferences: no welcome, no sound.
  auto firstRun = std::move(dir);
  SetUp();
  // SetUp has prepared a new shell, so it is pointed back at the first run's database and settings
  // before it starts.
  Shell().databasePath = firstRun->file("books.db");
  Shell().preferences = MakeSettingsPreferencesStore(firstRun->file("config/vel/Quillery.conf"));
  ASSERT_TRUE(Start());
  EXPECT_TRUE(messages->boxes.empty());
  EXPECT_TRUE(sounds->played.empty());
  // The first run's directory goes when this function ends, before TearDown. The shell that uses
  // its files has to let go of them now.
  ResetShell();
}

TEST_F(ShellTest, APipeWhereTheSettingsFileShouldBeStartsAsAFirstRun) {
  // mkfifo creates no folders, so the one for the settings has to be there first.
  std::filesystem::create_directories(std::filesystem::path(PreferencesPath()).parent_path());
  // Opening a pipe to read normally blocks until something opens it to write, so a start that
  // simply read its settings here would hang.
  ASSERT_EQ(::mkfifo(PreferencesPath().c_str(), 0600), 0);
  ASSERT_TRUE(Start());
  ASSERT_NE(TheMainWindow(), nullptr);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].text, kWelcomeMessage);
  // The pipe is still a pipe, so storing the defaults did not replace it with a file.
  EXPECT_TRUE(std::filesystem::is_fifo(PreferencesPath()));
}

TEST_F(ShellTest, StoredSortOutsideOneToSixAppliesTitleAndStoresOne) {
  // 0 and 7 lie just outside the range and -3 well below it. 4 is the counter-example that must be
  // kept.
  for (int stored : {0, 7, -3, 4}) {
    SCOPED_TRACE(stored);
    // Every round needs a shell that has not started yet, or the stored value would not be read
    // afresh.
    SetUp();
    WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=" + std::to_string(stored) + "\n");
    ASSERT_TRUE(Start());
    const int expected = stored == 4 ? 4 : 1;
    Shell().preferences->Flush();  // a sort's choice is saved in the background
    EXPECT_EQ(StoredInt(PreferencesPath(), "Sort"), expected);
    // Going through the whole menu shows that the expected order is ticked and that no other one
    // is.
    for (QAction* a : TheMainWindow()->sortMenu()->actions())
      EXPECT_EQ(a->isChecked(), a->data().toInt() == expected) << a->text().toStdString();
    EXPECT_TRUE(messages->boxes.empty());
  }
}

TEST_F(ShellTest, MenusCarryTheirNumbersTextsAndSeparators) {
  ASSERT_TRUE(Start());
  MainWindow* w = TheMainWindow();
  // Turns a menu into lines of number and text, with "-" for a separator, so that one comparison
  // covers order, numbers and wording.
  auto describe = [](QMenu* m) {
    std::vector<std::string> out;
    for (QAction* a : m->actions())
      out.push_back(a->isSeparator()
                        ? "-"
                        : std::to_string(a->data().toInt()) + " " + a->text().toStdString());
    return out;
  };
  std::vector<std::string> titles;
  for (QAction* a : w->menuBar()->actions()) titles.push_back(a->text().toStdString());
  // The marks only underline a letter for Alt; the texts are the same.
  EXPECT_EQ(titles, (std::vector<std::string>{"&Quillery", "&File", "&Housekeeping"}));
  EXPECT_EQ(describe(w->fileMenu()),
            (std::vector<std::string>{"120 Add Books...", "121 Add Folder...", "-",
                                      "103 Export Book Collection to CSV...",
                                      "104 Export Book Collection to JSON...", "-",
                                      "105 Export the Book Collection Database...", "-",
                                      "108 Delete all Books from the Database..."}));
  EXPECT_EQ(describe(w->housekeepingMenu()),
            (std::vector<std::string>{
                "107 Buy me a Coffee!", "-", "106 Show Book Collection Analytics...", "-",
                "122 Check Book Files...", "123 Rescan Folders", "-",
                "102 Read the Quillery User Guide", "-", "109 Check for Updates"}));
  EXPECT_EQ(w->menuItem(kItemAnalytics)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_I));
  EXPECT_EQ(w->menuItem(kItemQuit)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  std::vector<int> shortcutNumbers;
  // The numbers are gathered in the order the window keeps its shortcuts, so a changed order fails
  // as well as a missing one.
  for (QShortcut* s : w->shortcuts()) shortcutNumbers.push_back(s->property("number").toInt());
  // The six of the window, then Page Up, Page Down, Home and End for the same page moves.
  EXPECT_EQ(shortcutNumbers, (std::vector<int>{852, 851, 853, 854, 855, 856, 853, 854, 855, 856}));
}

TEST_F(ShellTest, CloseButtonAsksAndNoLeavesEverythingAsItWas) {
  ASSERT_TRUE(Start());
  // This start had no stored preferences, so the welcome box and its sound are already recorded
  // and would spoil the counts.
  messages->boxes.clear();
  sounds->played.clear();
  MainWindow* w = TheMainWindow();
  messages->answers = {kAnswerNo};
  w->close();
  Pump();
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Confirmation");
  EXPECT_EQ(messages->boxes[0].text, "Are you sure you want quit \nQuillery?\n");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Confirmation);
  EXPECT_EQ(sounds->played, std::vector<std::string>{"alert"});
  EXPECT_TRUE(w->isVisible());
  // Still -1, so no quit has been recorded. A finished quit gives 0, as the second half shows.
  EXPECT_EQ(quitStatus, -1);
  EXPECT_TRUE(Shell().db()->isOpen());

  messages->answers = {kAnswerYes};
  // The same window is closed once more, which also shows that the first No left it able to ask
  // again.
  w->close();
  Pump();
  EXPECT_EQ(quitStatus, 0);
  EXPECT_FALSE(Shell().db()->isOpen());
}

TEST_F(ShellTest, CtrlQQuitsAtOnceWithoutAsking) {
  ASSERT_TRUE(Start());
  messages->boxes.clear();
  MainWindow* w = TheMainWindow();
  // Qt matches a shortcut against the active window, so the key press needs this one to be active.
  w->activateWindow();
  QTest::keyClick(w, Qt::Key_Q, Qt::ControlModifier);
  Pump();
  EXPECT_EQ(quitStatus, 0);
  // Unlike the close button, the shortcut brings up no confirmation.
  EXPECT_TRUE(messages->boxes.empty());
  EXPECT_FALSE(Shell().db()->isOpen());
}

TEST_F(ShellTest, AboutFromTheApplicationMenuOpensOnALaterTurn) {
  ASSERT_TRUE(Start());
  messages->boxes.clear();
  sounds->played.clear();
  messages->answers = {1};  // "See My Other Apps"
  TheMainWindow()->menuItem(kItemAbout)->trigger();
  // Nothing is shown by the time trigger returns. The box only comes when the events are pumped
  // below.
  EXPECT_TRUE(messages->boxes.empty());
  Pump();
  ASSERT_EQ(messages->boxes.size(), 1u);
  const RecordedBox& box = messages->boxes[0];
  EXPECT_EQ(box.form, RecordedBox::Form::Choice);
  EXPECT_EQ(box.text, "Quillery " QUILLERY_VERSION "\n(Intel)");
  EXPECT_EQ(
      box.informative.rfind("A lightweight E-book cataloging app\nmade with great angst\n\r", 0),
      0u);
  EXPECT_EQ(box.selector, 2);
  EXPECT_EQ(box.firstTitle, "See My Other Apps");
  EXPECT_EQ(box.secondTitle, "Ok");
  // The order matters: the sound is started for the box and released afterwards.
  EXPECT_EQ(sounds->played, (std::vector<std::string>{"about 1", "release"}));
  EXPECT_EQ(urls->opened, std::vector<std::string>{MakerSite() + "/apps"});
}

TEST_F(ShellTest, LinksOpenTheGuideAndTheDonationPageFromTheSettings) {
  // WebSite ends with a slash here, yet the guide's address below has only one before "resources",
  // so joining must not double it.
  WriteFile(PreferencesPath(),
            "[General]\nNoWelcome=1\nSort=1\nWebSite=http://127.0.0.1:8080/\n"
            "DonationPage=http://127.0.0.1:8080/give\n");
  ASSERT_TRUE(Start());
  // Both items are dispatched without pumping, so their links have to be opened within the call,
  // in this order.
  DispatchMenuItem(kItemUserGuide);
  DispatchMenuItem(kItemDonate);
  EXPECT_EQ(urls->opened,
            (std::vector<std::string>{"http://127.0.0.1:8080/resources/Quillery_Guide.pdf",
                                      "http://127.0.0.1:8080/give"}));
}

}  // namespace
}  // namespace quillery::test
