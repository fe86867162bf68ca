// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/ui/edit_actions.h"

#include <QImage>
#include <QLineEdit>
#include <QPixmap>

#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "edit/cover_rules.h"
#include "edit/replace_cover.h"
#include "edit/save_edits.h"
#include "edit/ui/metadata_editor.h"
#include "import/book_files.h"
#include "toolkit/catalogue_wait.h"
#include "toolkit/shell_context.h"

namespace quillery {
namespace {

// The filter the cover dialog offers first; other images the decoders read may be typed in.
constexpr const char* kCoverFilter = "Images (*.png;*.jpg;*.jpeg)|*.png;*.jpg;*.jpeg";

// Runs the actions behind the grid's covers and the editor. OpenMetadataEditor loads a book, shows
// the modal editor and asks for a rebuild of the main window when it closes; while it is open, the
// editor calls SaveEditedBook and its cover view calls ReplaceCover. DeleteBook asks first, then
// deletes the row and updates the grid. The three writes go through WriteWhenFree as closures that
// report success and fill in the failure, and the message boxes come after the wait.
QImage ToQImage(const Image& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  // The alpha plane counts only when it has one byte for each pixel; otherwise the image is
  // treated as opaque.
  const bool hasAlpha = image.alpha.size() == static_cast<std::size_t>(image.width) *
                                                  static_cast<std::size_t>(image.height);
  QImage out(image.width, image.height, hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (out.isNull()) return {};
  for (int y = 0; y < image.height; ++y) {
    // The row's address is asked for each time, since a QImage's rows have their own stride.
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < image.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      const int a = hasAlpha ? image.alpha[i] : 255;
      line[x] = qRgba(image.rgb[3 * i], image.rgb[3 * i + 1], image.rgb[3 * i + 2], a);
    }
  }
  return out;
}

// The title of the first listed entry with the id; "" when it is not listed (or has none).
std::string ListedTitle(const BrowseState& grid, std::int64_t bookId) {
  const ShownBooks& shown = grid.shownBooks;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown.IdAt(i) == bookId) return shown[i].title;
  return {};
}

}  // namespace

// Without a database or a matching row the editor still opens, with empty values and no book file.
void OpenMetadataEditor(BrowseState& grid, CatalogDatabase* db, std::int64_t bookId) {
  const LoadedBook book = db ? LoadBookForEditor(*db, bookId) : LoadedBook{};

  auto* editor = new MetadataEditor(bookId, book, db, Shell().mainWindow.data());
  if (db && book.found) editor->SetBookFile(ReadBookFile(*db, bookId));
  editor->setWindowModality(Qt::WindowModal);
  // The pixmap is made from the grid's image before the dialog runs, so the pointer into the
  // grid's covers is not used after that.
  if (const QImage* cell = grid.covers.Find(bookId)) {
    editor->cover->setPixmap(QPixmap::fromImage(*cell));
  }
  BringToFront();
  // Blocks in a nested event loop until the editor finishes. The outcome is stored in the editor,
  // so it must be read before the delete.
  editor->exec();
  const MetadataEditor::Outcome outcome = editor->outcome();
  delete editor;

  // Each outcome asks for the rebuild, Cancelled too: a cover replaced in the editor is stored at
  // once, whatever happens to the other values.
  switch (outcome) {
    case MetadataEditor::Outcome::Saved:
    case MetadataEditor::Outcome::BookGone:
    case MetadataEditor::Outcome::Cancelled:
    case MetadataEditor::Outcome::Open:  // the dialog was closed some other way
      RequestMainWindowRebuild();
      break;
  }
}

SaveResult SaveEditedBook(CatalogDatabase* db, const MetadataEditor& editor) {
  if (!db) {
    ShowErrorBox(std::string(kUpdateFailedMessage) + "\n");
    return SaveResult::NotSaved;
  }
  // Taken once before the wait, so what is written are the values at the moment of saving.
  const BookEdits edits = editor.CollectEdits();
  StoreOutcome stored = StoreOutcome::Failed;
  WriteFailure failure;
  const WaitedWrite written = WriteWhenFree(
      *db,
      [&](WriteFailure& f) {
        // Missing counts as a finished write, because trying again would not bring the row back.
        // The outcome is kept outside the closure to tell it from Stored afterwards.
        stored = StoreBookEdits(*db, edits, &f);
        return stored != StoreOutcome::Failed;
      },
      failure);
  if (written == WaitedWrite::Done && stored == StoreOutcome::Stored) return SaveResult::Saved;
  if (written == WaitedWrite::Done) {
    ShowErrorBox(kBookGoneMessage);
    return SaveResult::BookGone;
  }
  ShowErrorBox(std::string(kUpdateFailedMessage) + failure.message + "\n");
  return SaveResult::NotSaved;
}

void ReplaceCover(CatalogDatabase* db, CoverView* view) {
  if (!view) return;
  BringToFront();
  const std::string path = Shell().fileDialogs->OpenFile(kCoverDialogTitle, kCoverFilter);
  // An empty path means that no file was picked, and the cover stays as it is.
  if (path.empty()) return;
  PreparedCover prepared = PrepareCoverFromFile(path, view->bookId());
  const CoverReplacement& result = prepared.replacement;
  // Another program may hold the catalogue: the write waits with the window answering (and
  // asks after a while) instead of blocking it for the connection's whole busy time-out.
  if (db && result.status == CoverReplacement::Status::NotStored) {
    WriteFailure failure;
    WriteWhenFree(
        *db,
        [&](WriteFailure& f) {
          if (db->execute(prepared.sql)) return true;
          KeepFailure(*db, &f);
          return false;
        },
        failure);
  }
  switch (result.status) {
    case CoverReplacement::Status::TooLarge:
      ShowErrorBox(kCoverTooLargeMessage);
      return;
    case CoverReplacement::Status::Unreadable:
      ShowErrorBox(kCoverUnreadableMessage);
      return;
    // The write does not change the status, so a cover that was just stored arrives here as
    // NotStored, together with NotEncoded.
    default:
      // Shown even when it could not be stored: nothing is reported then.
      view->setPixmap(QPixmap::fromImage(ToQImage(result.image)));
      return;
  }
}

void DeleteBook(BrowseState& grid, CatalogDatabase* db, std::int64_t bookId) {
  // Looked up before the deletion, because the question and the failure message both need it.
  const std::string title = ListedTitle(grid, bookId);
  BringToFront();
  Shell().sounds->PlayAlert();
  if (!AskConfirmation(DeleteQuestion(title), MessageKind::DestructiveConfirmation)) return;
  // Without a usable id or a database the action ends quietly here, after the question.
  if (bookId < 1 || !db) return;
  WriteFailure failure;
  const WaitedWrite deleted = WriteWhenFree(
      *db, [&](WriteFailure& f) { return DeleteBookEntry(*db, bookId, &f); }, failure);
  if (deleted != WaitedWrite::Done) {
    ShowErrorBox(DeleteFailureText(title, failure.message));
    return;
  }
  // The grid is touched only once the row is gone: a failed deletion has returned above and leaves
  // the page as it was.
  ForgetBook(grid, bookId);
  ShowPage(grid, db);
  PostShellEvent(kPagerRefresh);
}

}  // namespace quillery
