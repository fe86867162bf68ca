// SPDX-License-Identifier: GPL-3.0-or-later
// Import by dropping real files from the corpus on the main window.
#include <sys/stat.h>
#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QDropEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QUrl>
#include <filesystem>

#include "app/dispatch.h"
#include "app/import_session.h"
#include "app/import_ui.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "app/startup.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

// Drives imports in a started app, through drop events, paths given at start and the File menu. A
// drop only queues a request, so a test delivers the dispatcher's posted events or pumps before
// the import window exists. The batch then runs while the test pumps, and the "notice" sound tells
// that it is over. Results are read from the import session's kept texts, the recorded boxes and
// the cells of the browse page.
class ImportTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QUILLERY_NEEDS_CORPUS();  // every case drops real books
    // Written before Start, so the run begins without the welcome and the tests can count boxes
    // from zero.
    WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
    ASSERT_TRUE(Start());
  }

  // A drop as the window system delivers it: drag enter, then the drop itself.
  bool Drop(const QStringList& paths) {
    MainWindow* w = TheMainWindow();
    // sendEvent returns only after the window has handled the event, so mime data on the stack
    // outlives both events.
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    const QPoint at(400, 400);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    // A window that refuses the drag enter is sent no drop, as with a real drag.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
  }

  // The sounds played pile up, so this stays true after the first batch. A test that waits for a
  // second batch has to clear them first.
  bool Finished() const {
    return std::count(sounds->played.begin(), sounds->played.end(), "notice") > 0;
  }

  // Every EPUB of the corpus dropped at once (`dropped` of them): an import long enough to act
  // while it runs.
  void DropEveryEpub(qsizetype* dropped = nullptr) {
    // The assertions return from this function only. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that a failure here ends the test too.
    QStringList many;
    for (const auto& entry : std::filesystem::directory_iterator(CorpusDir() + "epub"))
      many << QString::fromStdString(entry.path().string());
    if (dropped) *dropped = many.size();
    ASSERT_TRUE(Drop(many));
    // Delivers only what was posted to the dispatcher, which starts the import without waiting for
    // its end.
    QCoreApplication::sendPostedEvents(Shell().dispatcher);
    ASSERT_TRUE(ImportRunning());
  }

  // The path is appended as it is, so CorpusDir() has to end with a slash.
  static QString Corpus(const char* path) { return QString::fromStdString(CorpusDir() + path); }
};

TEST_F(ImportTest, DroppedFilesAreImportedWithTheProgressWindowAndShownAfterwards) {
  MainWindow* before = TheMainWindow();
  EXPECT_FALSE(before->helpText()->isHidden());
  const QStringList files = {Corpus("epub/alice.epub"), Corpus("cbz/Captain Science #001-cix.cbz"),
                             QString::fromStdString(dir->file("gone.epub"))};
  ASSERT_TRUE(Drop(files));
  // The flag is up from the accepted drop until the dispatcher has taken the request. It is down
  // again below, while the import window is still open.
  EXPECT_TRUE(Shell().dropPending);
  QCoreApplication::sendPostedEvents(Shell().dispatcher);  // ImportRequested
  ImportSession& session = Import();
  ASSERT_NE(session.window, nullptr);
  EXPECT_EQ(session.window->windowTitle(), "Importing Books");
  // The window draws its own title above its 420 x 150.
  EXPECT_EQ(session.heading->parentWidget()->size(), QSize(420, 150));
  // The heading counts what was dropped, the missing file included. Only the final status tells 2
  // from 3.
  EXPECT_EQ(session.heading->text(), "Processing 3 file(s)...");
  // The width is the window's 420 less a margin of 20 on either side, which gives 380.
  EXPECT_EQ(session.heading->geometry(), QRect(20, 20, 380, 20));
  EXPECT_EQ(session.bar->geometry(), QRect(20, 50, 380, 20));
  EXPECT_EQ(session.bar->maximum(), 3);
  EXPECT_EQ(session.status->geometry(), QRect(20, 120, 380, 20));
  // The main window stays, but its content cannot be used during the batch.
  EXPECT_FALSE(before->content()->isEnabled());
  EXPECT_FALSE(Shell().dropPending);

  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  // The missing file is skipped and not counted.
  EXPECT_EQ(session.statusText, "Imported 2 of 3 Books");
  EXPECT_EQ(session.window, nullptr);
  // Asked for again, so that the checks do not rely on the pointer taken before the import.
  MainWindow* after = TheMainWindow();
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->isVisible());
  EXPECT_TRUE(after->content()->isEnabled());
  EXPECT_TRUE(after->helpText()->isHidden());
  EXPECT_EQ(PageCells(Browse()).size(), 2u);
  EXPECT_EQ(Browse().pageIndex, 0);
  EXPECT_EQ(after->statusLine()->text(), QString("2 item(s) found \u2022 Viewing page 1 / 1"));
  // The file that is not there is named once the batch is over.
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Not Imported");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Error);
  EXPECT_EQ(messages->boxes[0].text,
            "1 file(s) could not be imported:\n" + dir->file("gone.epub") + ": not found\n");
  // A drop is accepted again.
  EXPECT_FALSE(Shell().dropPending);
}

TEST_F(ImportTest, BoxAfterTheBatchNamesTheFilesNotStoredTwentyAtMost) {
  test::PermissionChecksApply checks;  // the worker, started from here, is held to them too
  if (!checks.active()) GTEST_SKIP() << "file permissions cannot be made to apply here";
  QStringList files = {Corpus("epub/alice.epub")};
  std::vector<std::string> locked;
  // With the name holding a line feed, 25 locked files make 26 failures, which is more than the
  // box lists.
  for (int i = 0; i < 25; ++i) {
    // Counting from 100 keeps every number at three digits, so the names have the same length and
    // sort in the order they were made.
    locked.push_back(dir->file("locked" + std::to_string(100 + i) + ".epub"));
    WriteFile(locked.back(), "x");
    ::chmod(locked.back().c_str(), 0);
    files << QString::fromStdString(locked.back());
  }
  // The batch's text is one path a line: a dropped name holding a line feed is named instead.
  const std::string split = dir->file("two\nlines.epub");
  WriteFile(split, "x");
  files << QString::fromStdString(split);
  ASSERT_TRUE(Drop(files));
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  // Both are awaited, so the checks do not depend on whether the sound or the box comes first.
  ASSERT_TRUE(PumpUntil([&] { return Finished() && !messages->boxes.empty(); }));
  // 27 paths were dropped. The one with the line feed never enters the batch, which leaves alice
  // and the 25 locked files.
  EXPECT_EQ(Import().statusText, "Imported 26 of 26 Books");  // the locked ones are processed
  ASSERT_EQ(messages->boxes.size(), 1u);
  // The refused name comes first, with its line feed written as a backslash and an n so that it
  // keeps to one line.
  std::string expected = "26 file(s) could not be imported:\n" + dir->file("two\\nlines.epub") +
                         ": not imported: the name holds a line feed\n";
  // Twenty names at most: the refused one and 19 locked ones. Of the 26 failures 6 are left for
  // the closing line.
  for (int i = 0; i < 19; ++i) expected += locked[i] + ": permission denied\n";
  expected += "and 6 more\n";
  EXPECT_EQ(messages->boxes[0].title, "Not Imported");
  EXPECT_EQ(messages->boxes[0].text, expected);
  EXPECT_EQ(PageCells(Browse()).size(), 1u);
}

TEST_F(ImportTest, SecondDropWhileImportingIsRefused) {
  qsizetype many = 0;
  ASSERT_NO_FATAL_FAILURE(DropEveryEpub(&many));
  ASSERT_TRUE(Drop({Corpus("pdf")}));  // still a drop of files: handed over, then refused
  // Limited to shell events, so the second request is handled while other kinds posted to the
  // dispatcher stay queued.
  QCoreApplication::sendPostedEvents(Shell().dispatcher, ShellEvent::EventType());
  ASSERT_FALSE(messages->boxes.empty());
  EXPECT_EQ(messages->boxes[0].title, "Import in progress");
  EXPECT_EQ(messages->boxes[0].text, "Please wait until the current import finishes.");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Information);
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }, 120000));
  // The total is still that of the first drop, so the refused folder added nothing to the running
  // batch.
  EXPECT_EQ(Import().statusText, QString("Imported %1 of %1 Books").arg(many));
}

TEST_F(ImportTest, EmptyingWhileImportingWaitsForTheBatch) {
  ASSERT_NO_FATAL_FAILURE(DropEveryEpub());
  DispatchMenuItem(kItemClearCatalog);
  // The single box is the refusal. A confirmation would have made it a second one or changed the
  // title.
  ASSERT_EQ(messages->boxes.size(), 1u);  // no question: nothing is emptied
  EXPECT_EQ(messages->boxes[0].title, "Import in progress");
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }, 120000));
  ASSERT_TRUE(Shell().db()->query("SELECT COUNT(*) FROM books;"));
  ASSERT_TRUE(Shell().db()->nextRow());
  // Books in the table after the batch show that the request was dropped, not put off until the
  // import ended.
  EXPECT_GT(Shell().db()->columnInteger64(0), 0);
}

TEST_F(ImportTest, DropWhilePendingIsIgnoredAndADropWithoutFilesIsRefused) {
  MainWindow* w = TheMainWindow();
  QMimeData text;
  // Text without any URL, so the window has no file to take and must refuse at the drag enter.
  text.setText("just words");
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &enter);
  EXPECT_FALSE(enter.isAccepted());

  // Set by hand to stand for a drop that was accepted but not yet dispatched.
  Shell().dropPending = true;
  Drop({Corpus("epub/alice.epub")});
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  EXPECT_EQ(Import().window, nullptr);
  EXPECT_FALSE(ImportRunning());
  // Put back by hand, because no import was started that would lower it.
  Shell().dropPending = false;
}

TEST_F(ImportTest, FilesGivenAtStartAreImportedLikeADrop) {
  // The fixture has already started the app. It is reset here so that a second start can be given
  // a path.
  ResetShell();
  // The base class's SetUp, because this class's own would call Start without any file.
  ShellTest::SetUp();
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
  ASSERT_TRUE(StartUp({Corpus("epub/alice.epub")}));
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  EXPECT_EQ(Import().statusText, "Imported 1 of 1 Books");
  EXPECT_EQ(PageCells(Browse()).size(), 1u);
}

// A dropped folder is one batch of the books under it; the heading follows the walk.
TEST_F(ImportTest, DroppedFolderImportsTheBooksUnderIt) {
  namespace fs = std::filesystem;
  const std::string root = dir->file("Shelf");
  fs::create_directories(root + "/Deeper/.hidden");
  fs::create_directories(root + "/__MACOSX");
  // The capital extension checks that books are recognised whatever the case of their ending.
  fs::copy_file(CorpusDir() + "epub/alice.epub", root + "/Deeper/Alice.EPUB");
  fs::copy_file(CorpusDir() + "cbz/Captain Science #001-cix.cbz", root + "/captain.cbz");
  // This file, the one under __MACOSX and the text file must all be left out of the count.
  WriteFile(root + "/Deeper/.hidden/skip.epub", "x");
  WriteFile(root + "/__MACOSX/skip.epub", "x");
  WriteFile(root + "/readme.txt", "x");
  // The link leads back to the root. A walk that followed it would meet the same books again and
  // again.
  fs::create_directory_symlink(root, root + "/Deeper/loop");
  ASSERT_TRUE(Drop({QString::fromStdString(root)}));
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  ImportSession& session = Import();
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  // Alice.EPUB and captain.cbz make the two. The kept text is read because the import window is
  // closed by now.
  EXPECT_EQ(session.headingText, "Processing 2 file(s)...");
  EXPECT_EQ(session.statusText, "Imported 2 of 2 Books");
  EXPECT_EQ(PageCells(Browse()).size(), 2u);
  // What the walk passes over is not a failure, so no box names it.
  EXPECT_TRUE(messages->boxes.empty());
}

TEST_F(ImportTest, AddBooksAndAddFolderFromTheFileMenu) {
  MainWindow* w = TheMainWindow();
  QAction* books = w->menuItem(kItemAddBooks);
  QAction* folder = w->menuItem(kItemAddFolder);
  ASSERT_NE(books, nullptr);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(books->text(), "Add Books...");
  EXPECT_EQ(books->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  EXPECT_EQ(folder->text(), "Add Folder...");
  EXPECT_EQ(folder->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  EXPECT_TRUE(w->fileMenu()->actions().contains(books));

  // Cancelled: nothing happens.
  DispatchMenuItem(kItemAddBooks);
  Pump();
  EXPECT_FALSE(ImportRunning());
  EXPECT_EQ(Import().window, nullptr);

  const std::string shelf = dir->file("Shelf");
  std::filesystem::create_directories(shelf + "/Sub");
  std::filesystem::copy_file(CorpusDir() + "pdf/pypdf-metadata.pdf", shelf + "/Sub/meta.PDF");
  // One answer of the dialog holds all the chosen files, a path a line, so these two form a single
  // batch.
  dialogs->answers = {CorpusDir() + "epub/alice.epub\n" + CorpusDir() + "mobi/alice.mobi"};
  DispatchMenuItem(kItemAddBooks);
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  ASSERT_TRUE(ImportRunning());
  // While it runs both items are refused, before any dialog opens.
  const std::size_t dialogCalls = dialogs->calls.size();
  DispatchMenuItem(kItemAddFolder);
  DispatchMenuItem(kItemAddBooks);
  // The same number of calls as before shows that the refusal came first and no dialog was opened.
  EXPECT_EQ(dialogs->calls.size(), dialogCalls);
  ASSERT_EQ(messages->boxes.size(), 2u);
  for (const auto& box : messages->boxes) {
    EXPECT_EQ(box.title, "Import in progress");
    EXPECT_EQ(box.text, "Please wait until the current import finishes.");
  }
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  EXPECT_EQ(Import().statusText, "Imported 2 of 2 Books");
  // The cancelled call counts as well: it is number 0, and the one that chose two files is number
  // 1.
  ASSERT_GE(dialogs->calls.size(), 2u);
  EXPECT_EQ(dialogs->calls[0].title, "Add Books");
  EXPECT_FALSE(dialogs->calls[0].folder);

  // Without this the first batch's "notice" would make Finished true at once, before the folder is
  // read.
  sounds->played.clear();
  dialogs->answers = {shelf};
  DispatchMenuItem(kItemAddFolder);
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  EXPECT_TRUE(dialogs->calls.back().folder);
  EXPECT_EQ(Import().statusText, "Imported 1 of 1 Books");
  // The two books from before and meta.PDF, which was found one level below the chosen folder.
  EXPECT_EQ(PageCells(Browse()).size(), 3u);
}

}  // namespace
}  // namespace quillery::test
