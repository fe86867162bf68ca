// SPDX-License-Identifier: GPL-3.0-or-later
// Housekeeping's Check Book Files... and Rescan Folders over books imported from real files.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <filesystem>

#include "app/book_files_ui.h"
#include "app/dispatch.h"
#include "app/import_session.h"
#include "app/import_ui.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "catalog/catalog_database.h"
#include "import/book_files.h"
#include "tests/app/shell_fixture.h"

namespace quillery::test {
namespace {

namespace fs = std::filesystem;

// Drives the book file check and the rescan through the menu, and tests the check's report text on
// its own. The fixture starts the app and names a library folder in the test's directory; a test
// copies files there, imports them, then moves, deletes or adds files behind the app's back. What
// the app did is read from the recorded boxes and sounds and from the catalogue. Those recorded
// lists keep growing, so they are cleared before a step that counts them anew.
QDialog* VisibleDialog(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title)
      return d;
  return nullptr;
}

class BookFilesTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QUILLERY_NEEDS_CORPUS();  // the books are imported from real files
    WriteFile(PreferencesPath(), "[General]\nNoWelcome=1\nSort=1\n");
    ASSERT_TRUE(Start());
    library = dir->file("Library");
    fs::create_directories(library + "/Shelf");
  }

  // Creates the target's folder first, since copy_file does not. Copying onto a file that exists
  // throws, so a target can be used once.
  void Copy(const char* corpusFile, const std::string& target) {
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(CorpusDir() + corpusFile, target);
  }

  // Add Folder... with the library chosen, until the import's end.
  void ImportLibrary() {
    // An old sound would satisfy the wait below at once. ImportRunning alone cannot show the end,
    // as it is also false before the import has begun.
    sounds->played.clear();
    dialogs->answers = {library};
    DispatchMenuItem(kItemAddFolder);
    ASSERT_TRUE(PumpUntil([&] { return !sounds->played.empty() && !ImportRunning(); }));
    // A failed ASSERT leaves this helper but not the test that called it. A box left over from an
    // earlier step fails here too, so the list must be empty on entry.
    ASSERT_TRUE(messages->boxes.empty()) << messages->Texts()[0];
  }

  // The book whose recorded file is at the path (0 for none).
  std::int64_t BookAt(const std::string& path) {
    CatalogDatabase& db = *Shell().db();
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(db.query("SELECT id FROM books;"));
    while (db.nextRow()) ids.push_back(db.columnInteger64(0));
    db.finishQuery();
    // ReadBookFile uses the same connection, so the listing is finished before the first record is
    // read. Paths are compared as plain strings: the caller has to spell the path as it was
    // recorded.
    for (std::int64_t id : ids)
      if (auto file = ReadBookFile(db, id); file && file->path == path) return id;
    return 0;
  }

  std::string Title(std::int64_t id) {
    CatalogDatabase& db = *Shell().db();
    EXPECT_TRUE(db.query("SELECT title FROM books WHERE id=" + std::to_string(id) + ";"));
    std::string t = db.nextRow() ? db.columnText(0) : "";
    db.finishQuery();
    return t;
  }

  std::string library;
};

// Gives each outcome except a changed file one book: one stays put, one moves, one is deleted and
// one row never had a file record. The check must tell them apart and give the moved book its new
// path.
TEST_F(BookFilesTest, CheckCountsEachKindOnAWorkerAndRelinksTheMovedFile) {
  const std::string kept = library + "/Shelf/alice.epub";
  const std::string moved = library + "/Shelf/captain.cbz";
  const std::string deleted = library + "/childrens.epub";
  Copy("epub/alice.epub", kept);
  Copy("cbz/Captain Science #001-cix.cbz", moved);
  Copy("epub/childrens-literature.epub", deleted);
  ImportLibrary();
  const std::int64_t movedId = BookAt(moved), deletedId = BookAt(deleted);
  ASSERT_NE(movedId, 0);
  ASSERT_NE(deletedId, 0);
  ASSERT_NE(BookAt(kept), 0);
  // And one book from before the catalogue kept its files.
  ASSERT_TRUE(Shell().db()->execute(
      "INSERT INTO books (type, title, author, genre) VALUES ('pdf', 'Old', 'Someone', 'Other');"));

  fs::create_directories(library + "/Elsewhere");
  fs::rename(moved, library + "/Elsewhere/captain.cbz");
  fs::remove(deleted);

  QAction* item = TheMainWindow()->menuItem(kItemCheckBookFiles);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), "Check Book Files...");
  EXPECT_EQ(TheMainWindow()->menuItem(kItemRescanFolders)->text(), "Rescan Folders");

  DispatchMenuItem(kItemCheckBookFiles);
  // The progress window, with its Stop button, over a window that takes no clicks meanwhile.
  QDialog* progress = VisibleDialog("Checking Book Files");
  // No events were processed since the dispatch, so the progress window has to be up when
  // DispatchMenuItem returns.
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isModal());
  bool hasStop = false;
  for (QPushButton* b : progress->findChildren<QPushButton*>()) hasStop |= b->text() == "Stop";
  EXPECT_TRUE(hasStop);
  EXPECT_FALSE(TheMainWindow()->content()->isEnabled());
  // Meanwhile the check may relink: nothing else may write, a rescan included.
  DispatchMenuItem(kItemRescanFolders);
  // Delivers just the events posted to the dispatcher, so that the refusal is tested without
  // running the whole event loop, in which the check could end.
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  EXPECT_FALSE(ImportRunning());
  ASSERT_FALSE(messages->boxes.empty());
  EXPECT_EQ(messages->boxes[0].title, "Check in progress");
  EXPECT_EQ(messages->boxes[0].text, "Please wait until the check of the book files finishes.");

  ASSERT_TRUE(PumpUntil([&] { return messages->boxes.size() > 1; }));
  ASSERT_EQ(messages->boxes.size(), 2u);
  const RecordedBox& box = messages->boxes[1];
  EXPECT_EQ(box.title, "Check Book Files");
  EXPECT_EQ(box.kind, MessageKind::Information);
  // 1 unchanged + 0 changed + 1 missing + 1 relinked makes the 3 files checked; the book without a
  // record is counted apart. The missing book's title is read from the catalogue, not spelled out
  // here.
  EXPECT_EQ(box.text,
            "Checked 3 book file(s):\n1 found unchanged\n0 changed since import\n1 missing\n"
            "1 relinked (moved)\n1 without a record\n\nMissing:\n" +
                Title(deletedId) + " (" + deleted +
                ")\n\nMissing books stay in the catalogue: a drive that is not mounted makes "
                "its books missing until it is back.\n");
  EXPECT_EQ(VisibleDialog("Checking Book Files"), nullptr);
  EXPECT_TRUE(TheMainWindow()->content()->isEnabled());
  EXPECT_FALSE(BookFileCheckRunning());
  // Nothing left the catalogue; the moved book's record follows its file.
  EXPECT_EQ(BookCount(), 4);
  // The same id at the new path shows that the record was changed in place and the file was not
  // added as a new book.
  EXPECT_EQ(BookAt(library + "/Elsewhere/captain.cbz"), movedId);
  EXPECT_EQ(ReadBookFile(*Shell().db(), deletedId)->path, deleted);
}

// Goes through four states in order, each set up by the steps before: no remembered folder, a new
// file in a remembered one, nothing new, and the folder gone.
TEST_F(BookFilesTest, RescanImportsWhatIsNewInTheRememberedFoldersOrSaysThereAreNone) {
  DispatchMenuItem(kItemRescanFolders);
  Pump(100);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Rescan Folders");
  EXPECT_EQ(messages->boxes[0].text,
            "There are no folders to rescan yet: Quillery remembers the folders you add books "
            "from (File > Add Folder..., or a folder dropped on the window).\n");
  EXPECT_FALSE(ImportRunning());
  messages->boxes.clear();

  Copy("epub/alice.epub", library + "/Shelf/alice.epub");
  ImportLibrary();
  ASSERT_EQ(BookCount(), 1);
  // The folder New did not exist at the first import, so finding this file shows that the rescan
  // goes into subfolders made since then.
  Copy("epub/moby-dick.epub", library + "/New/moby.epub");
  sounds->played.clear();
  DispatchMenuItem(kItemRescanFolders);
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  EXPECT_TRUE(ImportRunning());
  EXPECT_NE(Import().window, nullptr);    // the import's own progress window
  DispatchMenuItem(kItemCheckBookFiles);  // refused while the import writes
  EXPECT_FALSE(BookFileCheckRunning());
  ASSERT_TRUE(PumpUntil([&] { return !sounds->played.empty() && !ImportRunning(); }));
  // The one box is the refused check's; the import that found a new book ends without a message.
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Import in progress");
  messages->boxes.clear();
  EXPECT_EQ(BookCount(), 2);
  EXPECT_NE(BookAt(library + "/New/moby.epub"), 0);

  // Again, with nothing new: the usual import, then said so.
  sounds->played.clear();
  DispatchMenuItem(kItemRescanFolders);
  QCoreApplication::sendPostedEvents(Shell().dispatcher);
  EXPECT_TRUE(ImportRunning());
  ASSERT_TRUE(PumpUntil([&] { return !sounds->played.empty() && !ImportRunning(); }));
  Pump(50);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Rescan Folders");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Information);
  EXPECT_EQ(messages->boxes[0].text,
            "Nothing new in the folders you added books from: all 2 book file(s) there are "
            "already in the catalogue.\n");
  messages->boxes.clear();
  EXPECT_EQ(BookCount(), 2);

  // The folder gone: said so, by name.
  fs::remove_all(library);
  DispatchMenuItem(kItemRescanFolders);
  Pump(100);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].text,
            "None of the folders you added books from can be found now:\n" + library + "\n");
}

// Builds the result by hand, so neither book files nor a running app are needed. 5 found + 12
// missing + 1 relinked gives the 18 in the first line.
TEST(BookFileCheckReport, AStoppedCheckCountsWhatItDidAndNamesTenMissingBooks) {
  BookFileCheckResult r;
  r.cancelled = true;
  r.found = 5;
  r.missing = 12;
  for (int i = 1; i <= 12; ++i)
    r.entries.push_back({i, "Book " + std::to_string(i), "/b/" + std::to_string(i) + ".epub", "",
                         BookFileState::Missing});
  r.entries.push_back({20, "Moved", "/new/m.epub", "/old/m.epub", BookFileState::Relinked});
  r.relinked = 1;
  const std::string text = BookFileCheckReport(r);
  EXPECT_EQ(text.substr(0, text.find("\nMissing:")),
            "The check was stopped after 18 book file(s):\n5 found unchanged\n"
            "0 changed since import\n12 missing\n1 relinked (moved)\n0 without a record\n");
  // Of 12 missing books the first ten are named and the other 12 - 10 = 2 are summed up. The
  // relinked entry is counted above but not listed.
  EXPECT_NE(text.find("Book 10 (/b/10.epub)\nand 2 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Book 11"), std::string::npos);
  EXPECT_EQ(text.find("Moved"), std::string::npos);
}

}  // namespace
}  // namespace quillery::test
