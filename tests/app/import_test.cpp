// Import by dropping real files from the corpus on the main window.
#include <QCoreApplication>
#include <QDialog>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QUrl>
#include <filesystem>

#include "app/import_session.h"
#include "app/main_window.h"
#include "app/shell_actions.h"
#include "browse/ui/browse_ui.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

class ImportTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
    ASSERT_TRUE(Start());
  }

  // A drop as the window system delivers it: drag enter, then the drop itself.
  bool Drop(const QStringList& paths) {
    MainWindow* w = Shell().mainWindow;
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    const QPoint at(400, 400);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
  }

  bool Finished() const {
    return std::count(sounds->played.begin(), sounds->played.end(), "notice") > 0;
  }

  static QString Corpus(const char* path) { return QString::fromStdString(CorpusDir() + path); }
};

TEST_F(ImportTest, DroppedFilesAreImportedWithTheProgressWindowAndShownAfterwards) {
  MainWindow* before = Shell().mainWindow;
  EXPECT_FALSE(before->helpText()->isHidden());
  const QStringList files = {Corpus("epub/alice.epub"), Corpus("cbz/Captain Science #001-cix.cbz"),
                             QString::fromStdString(dir->file("gone.epub"))};
  ASSERT_TRUE(Drop(files));
  EXPECT_TRUE(Shell().dropPending);
  QCoreApplication::sendPostedEvents(Shell().dispatcher);  // ImportRequested
  ImportSession& session = *Shell().import;
  ASSERT_NE(session.window, nullptr);
  EXPECT_EQ(session.window->windowTitle(), "Importing Books");
  EXPECT_EQ(session.window->size(), QSize(420, 150));
  EXPECT_EQ(session.heading->text(), "Processing 3 file(s)...");
  EXPECT_EQ(session.heading->geometry(), QRect(20, 20, 380, 20));
  EXPECT_EQ(session.bar->geometry(), QRect(20, 50, 380, 20));
  EXPECT_EQ(session.bar->maximum(), 3);
  EXPECT_EQ(session.status->geometry(), QRect(20, 120, 380, 20));
  EXPECT_FALSE(before->content()->isEnabled());
  EXPECT_FALSE(Shell().dropPending);

  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  // The missing file is skipped and not counted.
  EXPECT_EQ(session.statusText, "Imported 2 of 3 Books");
  EXPECT_EQ(session.window, nullptr);
  MainWindow* after = Shell().mainWindow;
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->isVisible());
  EXPECT_TRUE(after->content()->isEnabled());
  EXPECT_TRUE(after->helpText()->isHidden());
  EXPECT_EQ(PageCells().size(), 2u);
  EXPECT_EQ(Shell().pageIndex, 0);
  EXPECT_EQ(after->statusLine()->text(), QString("2 item(s) found \u2022 Viewing page 1 / 1"));
  EXPECT_TRUE(messages->boxes.empty());
  // A drop is accepted again.
  EXPECT_FALSE(Shell().dropPending);
}

TEST_F(ImportTest, SecondDropWhileImportingIsRefused) {
  QStringList many;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDir() + "epub"))
    many << QString::fromStdString(entry.path().string());
  ASSERT_TRUE(Drop(many));
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  ASSERT_TRUE(ImportRunning());
  ASSERT_TRUE(Drop({Corpus("pdf")}));  // still a drop of files: handed over, then refused
  QCoreApplication::sendPostedEvents(Shell().dispatcher, ShellEvent::EventType());
  ASSERT_FALSE(messages->boxes.empty());
  EXPECT_EQ(messages->boxes[0].title, "Import in progress");
  EXPECT_EQ(messages->boxes[0].text, "Please wait until the current import finishes.");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Information);
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }, 120000));
  EXPECT_EQ(Shell().import->statusText,
            QString("Imported %1 of %1 Books").arg(many.size()));
}

TEST_F(ImportTest, DropWhilePendingIsIgnoredAndADropWithoutFilesIsRefused) {
  MainWindow* w = Shell().mainWindow;
  QMimeData text;
  text.setText("just words");
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &enter);
  EXPECT_FALSE(enter.isAccepted());

  Shell().dropPending = true;
  Drop({Corpus("epub/alice.epub")});
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  EXPECT_EQ(Shell().import->window, nullptr);
  EXPECT_FALSE(ImportRunning());
  Shell().dropPending = false;
}

TEST_F(ImportTest, FilesGivenAtStartAreImportedLikeADrop) {
  ResetShell();
  ShellTest::SetUp();
  WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
  ASSERT_TRUE(StartUp({Corpus("epub/alice.epub")}));
  ASSERT_TRUE(PumpUntil([&] { return Finished(); }));
  EXPECT_EQ(Shell().import->statusText, "Imported 1 of 1 Books");
  EXPECT_EQ(PageCells().size(), 1u);
}

}  // namespace
}  // namespace quillery::test
