// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The metadata editor: a window-modal dialog over the main window with every editable column
// of one book. Save hands over to SaveEditedBook; Cancel discards; a click on the cover
// replaces the thumbnail at once.
#include <QDate>
#include <QDialog>
#include <QLabel>
#include <QString>
#include <cstdint>
#include <optional>

#include "edit/save_edits.h"
#include "import/book_files.h"

class QComboBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace quillery {

class CatalogDatabase;
class StarRating;
class TokenField;

// The editor's cover: a click starts the replacement for the book it carries, stored through
// the editor's connection.
class CoverView : public QLabel {
  Q_OBJECT
 public:
  CoverView(std::int64_t bookId, CatalogDatabase* db, QWidget* parent);
  std::int64_t bookId() const { return bookId_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  // From the keyboard: Return or Space replaces it, as a click does; the focus is a ring.
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  std::int64_t bookId_;
  CatalogDatabase* db_;
};

class MetadataEditor : public QDialog {
  Q_OBJECT
 public:
  // BookGone: another program deleted the book; the save said so and the editor closed.
  enum class Outcome { Open, Saved, Cancelled, BookGone };

  // `db` is the connection the book was loaded from; the save and the cover go through it.
  MetadataEditor(std::int64_t bookId, const LoadedBook& book, CatalogDatabase* db, QWidget* parent);
  ~MetadataEditor() override;

  std::int64_t bookId() const { return bookId_; }
  Outcome outcome() const { return outcome_; }
  // The values to store, each marked edited or untouched against what loading showed.
  BookEdits CollectEdits() const;

  // The controls, by their numbers.
  QLabel* heading = nullptr;
  CoverView* cover = nullptr;
  QLineEdit* title = nullptr;       // 400
  QLineEdit* author = nullptr;      // 401
  QLineEdit* publisher = nullptr;   // 402
  QComboBox* genre = nullptr;       // 403
  QLineEdit* language = nullptr;    // 404
  QLineEdit* identifier = nullptr;  // 405
  QLineEdit* isbn = nullptr;        // 406
  QLineEdit* rights = nullptr;      // 408
  QDateEdit* date = nullptr;
  QLineEdit* cost = nullptr;      // 415
  QComboBox* currency = nullptr;  // 416
  QSpinBox* rating = nullptr;     // 413
  StarRating* stars = nullptr;
  TokenField* tags = nullptr;
  QLabel* descriptionCounter = nullptr;   // 417
  QPlainTextEdit* description = nullptr;  // 410
  QLabel* notesCounter = nullptr;         // 418
  QPlainTextEdit* notes = nullptr;        // 412
  QPushButton* cancelButton = nullptr;    // 434
  QPushButton* saveButton = nullptr;      // 433
  QPushButton* openBookButton = nullptr;
  QPushButton* showInFolderButton = nullptr;

  // The file the book was imported from, as the catalogue records it; without one, Open Book
  // and Show in Folder stay disabled.
  void SetBookFile(std::optional<BookFileRecord> file);
  const std::optional<BookFileRecord>& bookFile() const { return file_; }
  // Open Book and Show in Folder as their buttons run them.
  void OpenBook();
  void ShowInFolder();

  // Save and Cancel as their buttons run them.
  void Save();
  void Cancel();

 protected:
  // Escape and the window's close button cancel.
  void reject() override;

 private:
  void UpdateCounters();
  void Finish(Outcome outcome);
  // The recorded file when it is still there; otherwise the error box, and false.
  bool BookFileFound() const;

  std::optional<BookFileRecord> file_;

  std::int64_t bookId_;
  LoadedBook loaded_;
  CatalogDatabase* db_;
  Outcome outcome_ = Outcome::Open;

  // What each control held right after loading (field lengths may have cut a value).
  struct Shown {
    QString title, author, publisher, genre, language, identifier, isbn, rights, cost, currency,
        description, notes;
    QDate date;
    int rating = 1;
    QStringList tokens;
  } shown_;
};

// The 53 genres and the 29 currency codes, in the order the lists show them.
const QStringList& EditorGenres();
const QStringList& EditorCurrencies();
// "Description\n(4,096 chars remaining)" in the locale's digit grouping.
QString CounterText(const QString& name, qsizetype length, qsizetype limit);

}  // namespace quillery
