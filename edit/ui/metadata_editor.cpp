// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/ui/metadata_editor.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "edit/ui/edit_actions.h"
#include "edit/ui/star_rating.h"
#include "edit/ui/token_field.h"
#include "toolkit/focus_ring.h"
#include "toolkit/shell_context.h"

namespace quillery {
namespace {

// Builds the modal metadata editor at fixed coordinates, fills it from a loaded row and reports
// what the user changed. The constructor creates and fills the controls, records what they then
// show in shown_, and connects the signals last. CollectEdits compares the controls with shown_,
// not with the loaded row, so a value that a control shortened or reformatted does not count as an
// edit. Save passes through SaveEditedBook, and Save and Cancel both end in Finish, which records
// the outcome before it closes the dialog. The cover view works apart from this: a click or key on
// it replaces the thumbnail at once.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, int w, int h) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(x, y, w, h);
  return label;
}

QLineEdit* MakeField(QWidget* parent, const QString& labelText, QRect labelFrame, QRect frame,
                     int maxLength, const std::string& value) {
  QLabel* label = MakeLabel(parent, labelText, labelFrame.x(), labelFrame.y(), labelFrame.width(),
                            labelFrame.height());
  auto* field = new QLineEdit(parent);
  // A screen reader names a field by its label too (on Linux, a list box only so).
  label->setBuddy(field);
  field->setGeometry(frame);
  field->setAccessibleName(labelText);
  // The limit also shortens a longer stored value on screen. A title of 300 characters shows its
  // first 256, shown_ records those, and an untouched title is still saved whole.
  field->setMaxLength(maxLength);
  field->setText(Q(value));
  return field;
}

// A button of the bottom row: the dialog's default, which Return presses, or one that never
// takes Return for itself.
QPushButton* MakeButton(QWidget* parent, const QString& text, QRect frame, bool isDefault = false) {
  auto* button = new QPushButton(text, parent);
  button->setGeometry(frame);
  if (isDefault) {
    button->setDefault(true);
  } else {
    // Push buttons in a dialog are auto-default unless told otherwise, and such a button would
    // take over Return from Save while it has the focus.
    button->setAutoDefault(false);
  }
  return button;
}

// A wrapping text area named for screen readers and labelled by its counter; Tab moves on to
// the next control, as everywhere else in the window.
QPlainTextEdit* MakeTextArea(QWidget* parent, QRect frame, const std::string& value,
                             const QString& name, QLabel* counter) {
  auto* area = new QPlainTextEdit(parent);
  area->setGeometry(frame);
  area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  area->setPlainText(Q(value));
  area->setAccessibleName(name);
  counter->setBuddy(area);
  area->setTabChangesFocus(true);
  return area;
}

QDate ToQDate(const CalendarDate& d) { return QDate(d.year, d.month, d.day); }

constexpr const char* kCoverTip = "Click to replace this thumbnail image";
constexpr const char* kNoBookFileTip =
    "The catalogue does not know this book's file: it was added before Quillery kept track of "
    "book files. Import the file again to record where it is.";

}  // namespace

// Built on the first call and then shared by reference. These are suggestions, not a limit: the
// genre box is editable, so other texts can be shown and typed.
const QStringList& EditorGenres() {
  static const QStringList genres = {"Action & Adventure",
                                     "Adventure Travel",
                                     "Anthologies",
                                     "Art & Photography",
                                     "Biography & Memoir",
                                     "Business & Economics",
                                     "Children's & Young Adult",
                                     "Children's Fiction",
                                     "Children's Non-Fiction",
                                     "Classics",
                                     "Computers & Technology",
                                     "Contemporary",
                                     "Cooking, Food & Wine",
                                     "Crafts, Hobbies & Home",
                                     "Drama",
                                     "Education & Teaching",
                                     "Essays",
                                     "Fantasy",
                                     "Graphic Nonfiction",
                                     "Health, Fitness & Dieting",
                                     "Historical",
                                     "History",
                                     "Horror",
                                     "Humor & Entertainment",
                                     "Law",
                                     "Literary",
                                     "Manga",
                                     "Mystery, Thriller & Suspense",
                                     "Non-Fiction",
                                     "Other",
                                     "Parenting & Relationships",
                                     "Philosophy",
                                     "Poetry",
                                     "Politics & Social Sciences",
                                     "Reference",
                                     "Religion & Spirituality",
                                     "Romance",
                                     "Science & Nature",
                                     "Science Fiction",
                                     "Self-Help",
                                     "Short Stories",
                                     "Special Interest / Niche",
                                     "Sports & Outdoors",
                                     "Superheroes",
                                     "Travel",
                                     "True Crime",
                                     "Webcomics",
                                     "Westerns",
                                     "Women's Fiction",
                                     "Young Adult Coming of Age",
                                     "Young Adult Fantasy",
                                     "Young Adult Romance",
                                     "Young Adult Science Fiction"};
  return genres;
}

// The currency box is not editable, so a code missing from this list can be shown only because the
// constructor adds it as an item.
const QStringList& EditorCurrencies() {
  static const QStringList codes = {"USD", "EUR", "GBP", "CAD", "AUD", "NZD", "JPY", "KRW",
                                    "NIS", "AED", "SAR", "CHF", "MXN", "BRL", "INR", "IDR",
                                    "NOK", "SEK", "DKK", "ISK", "SGD", "TRY", "VND", "PHP",
                                    "TWD", "HKD", "CZK", "CLP", "KES"};
  return codes;
}

// The text areas accept more than the limit, so the remainder stops at 0 instead of going
// negative. With 47 characters of 4096 used it is 4049, written with the locale's digit grouping.
QString CounterText(const QString& name, qsizetype length, qsizetype limit) {
  const qsizetype remaining = std::max<qsizetype>(0, limit - length);
  return name + QStringLiteral("\n(") + QLocale().toString(static_cast<qlonglong>(remaining)) +
         QStringLiteral(" chars remaining)");
}

// A QLabel takes no focus by itself; strong focus lets Tab and clicks reach the cover, so that it
// can be worked from the keyboard.
CoverView::CoverView(std::int64_t bookId, CatalogDatabase* db, QWidget* parent)
    : QLabel(parent), bookId_(bookId), db_(db) {
  setFocusPolicy(Qt::StrongFocus);
}

void CoverView::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Enter on the number pad carries the keypad modifier, which is masked out so that it works like
  // Return. Combinations with Ctrl, Alt or Shift go on to the base class.
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // Returning without the base call keeps the key from travelling on to the dialog, where Return
    // would press Save.
    ReplaceCover(db_, this);
    return;
  }
  QLabel::keyPressEvent(event);
}

// The label paints first, so the focus ring lies over the picture.
void CoverView::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  PaintFocusRing(*this);
}

// The ring depends on the focus, so gaining it has to trigger a repaint; focusOutEvent does the
// same to remove the ring.
void CoverView::focusInEvent(QFocusEvent* event) {
  QLabel::focusInEvent(event);
  update();
}

void CoverView::focusOutEvent(QFocusEvent* event) {
  QLabel::focusOutEvent(event);
  update();
}

// Acts on the press, not on the release. Other buttons keep the label's own handling.
void CoverView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    ReplaceCover(db_, this);
    return;
  }
  QLabel::mousePressEvent(event);
}

// The order of the steps matters: controls are created largely in Tab order, filled, recorded in
// shown_ and only then connected, so that loading a book sets off no blank-field message. The
// controls have the dialog as their parent, and Qt deletes them with it.
MetadataEditor::MetadataEditor(std::int64_t bookId, const LoadedBook& book, CatalogDatabase* db,
                               QWidget* parent)
    : QDialog(parent), bookId_(bookId), loaded_(book), db_(db) {
  setWindowTitle(QString());
  // The controls are placed by absolute coordinates without a layout, so the window must not
  // change its size.
  setFixedSize(600, 780);

  heading = new QLabel(
      QStringLiteral("Edit ") + Q(book.type).toUpper() + QStringLiteral(" Book Catalog Metadata"),
      this);
  heading->setGeometry(20, 10, 580, 25);
  heading->setAlignment(Qt::AlignCenter);

  title = MakeField(this, "Title", {20, 54, 100, 25}, {110, 50, 470, 25}, 256, book.title);
  author = MakeField(this, "Author", {20, 94, 100, 25}, {110, 90, 280, 25}, 100, book.author);
  // Made after the author, beside which it stands: Tab reaches it there, and the title has the
  // first focus.
  cover = new CoverView(bookId, db, this);
  cover->setGeometry(434, 94, 120, 180);
  cover->setFrameStyle(QFrame::Box | QFrame::Sunken);
  cover->setAlignment(Qt::AlignCenter);
  cover->setToolTip(QString::fromUtf8(kCoverTip));
  cover->setAccessibleName(QStringLiteral("Cover"));
  cover->setAccessibleDescription(cover->toolTip());
  publisher =
      MakeField(this, "Publisher", {20, 134, 100, 25}, {110, 130, 280, 25}, 100, book.publisher);
  QLabel* genreLabel = MakeLabel(this, "Genre", 20, 174, 100, 25);
  genre = new QComboBox(this);
  genre->setGeometry(110, 170, 240, 25);
  genre->setAccessibleName(QStringLiteral("Genre"));
  genreLabel->setBuddy(genre);
  genre->setEditable(true);
  genre->lineEdit()->setAccessibleName(QStringLiteral("Genre"));
  // Keeps a genre typed by the user from being added to the list of suggestions on Return.
  genre->setInsertPolicy(QComboBox::NoInsert);
  genre->addItems(EditorGenres());
  // In an editable box this sets the text itself, so a stored genre that is not in the list shows
  // as it is.
  genre->setCurrentText(Q(book.genre));
  language =
      MakeField(this, "Language", {20, 214, 160, 25}, {110, 210, 160, 25}, 64, book.language);
  identifier =
      MakeField(this, "Identifier", {20, 254, 100, 25}, {110, 250, 280, 25}, 128, book.identifier);
  rights = MakeField(this, "Rights", {20, 294, 100, 25}, {110, 290, 230, 25}, 128, book.rights);
  isbn = MakeField(this, "ISBN", {360, 294, 60, 25}, {410, 290, 170, 25}, 64, book.isbn);

  QLabel* dateLabel = MakeLabel(this, "Date", 20, 334, 100, 25);
  date = new QDateEdit(this);
  date->setGeometry(110, 330, 120, 25);
  date->setAccessibleName(QStringLiteral("Date"));
  dateLabel->setBuddy(date);
  date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  // The same range as IsValidCalendarDate accepts, so a date from the picker passes the check in
  // DateToSave.
  date->setMinimumDate(QDate(1601, 1, 1));
  date->setMaximumDate(QDate(9999, 12, 31));
  date->setCalendarPopup(false);
  // A stored text that does not begin with a date still gets a usable starting point; the
  // text itself is kept unless the user moves the picker.
  const std::optional<CalendarDate> start = LeadingDate(book.date);
  // Today's date is only a starting point: shown_ records it below, so leaving it alone keeps the
  // stored text, even an empty one.
  date->setDate(start ? ToQDate(*start) : QDate::currentDate());

  // A book that was found shows "0.00" for a NULL cost; with no row the field stays blank.
  cost = MakeField(this, "Cost", {260, 334, 90, 25}, {310, 330, 80, 25}, 8,
                   book.found ? FormatCost(book.cost.value_or(0.0)) : std::string());
  QLabel* currencyLabel = MakeLabel(this, "Currency", 420, 332, 70, 25);
  currency = new QComboBox(this);
  currency->setGeometry(490, 330, 90, 25);
  currency->setAccessibleName(QStringLiteral("Currency"));
  currencyLabel->setBuddy(currency);
  currency->addItems(EditorCurrencies());
  QString code = Q(book.currency);
  // A book without a currency shows the locale's code, or USD when the locale has none. shown_
  // records that code, so the stored blank stays until the user picks another one.
  if (code.isEmpty()) code = QLocale().currencySymbol(QLocale::CurrencyIsoCode);
  if (code.isEmpty()) code = QStringLiteral("USD");
  // A code outside the list is offered as one more item, so it is shown and kept.
  if (!EditorCurrencies().contains(code)) currency->addItem(code);
  // A box that is not editable ignores a text that matches none of its items, so the missing code
  // has to be added first.
  currency->setCurrentText(code);

  QLabel* ratingLabel = MakeLabel(this, "Rating", 20, 374, 100, 25);
  rating = new QSpinBox(this);
  rating->setGeometry(110, 370, 70, 25);
  rating->setAccessibleName(QStringLiteral("Rating"));
  ratingLabel->setBuddy(rating);
  rating->setRange(1, 10);
  rating->setAlignment(Qt::AlignCenter);
  // NULL and 0 both show as 1, the lowest value of the range. This alone does not change the
  // stored rating.
  rating->setValue(ClampRating(book.rating.value_or(0)));
  stars = new StarRating(this);
  stars->setGeometry(190, 374, 130, 13);
  // Set by hand this once, because the spin box is connected to the stars only further down.
  stars->setValue(rating->value());

  QLabel* tagsLabel = MakeLabel(this, "Tags", 20, 410, 100, 25);
  tags = new TokenField(this);
  tags->setGeometry(110, 410, 470, 60);
  tags->input()->setAccessibleName(QStringLiteral("Tags"));
  tagsLabel->setBuddy(tags->input());
  // The stored tags are split by the rule that UntouchedEdits uses too. More than eight may come
  // out of this, and an untouched field writes the stored text back unchanged.
  tags->setTokens([&] {
    QStringList tokens;
    for (const std::string& t : SplitTags(book.tags)) tokens << Q(t);
    return tokens;
  }());
  tags->setRefusalText(QString("%1 tags at most").arg(kSavedTagLimit));
  tags->setVeto([](int held, int adding) {
    // The same count as JoinTags keeps: with 7 tags held, adding 1 gives true and adding 2 gives
    // false.
    return TokensAccepted(static_cast<std::size_t>(held), static_cast<std::size_t>(adding));
  });

  // Made before its text area, because MakeTextArea needs the label to attach it as the buddy. Its
  // text comes from UpdateCounters.
  descriptionCounter = MakeLabel(this, QString(), 20, 490, 100, 60);
  description = MakeTextArea(this, QRect(110, 490, 470, 130), book.description,
                             QStringLiteral("Description"), descriptionCounter);
  notesCounter = MakeLabel(this, QString(), 20, 640, 100, 60);
  // «(4,049 chars remaining)» is wider than the label column: it wraps there, shown whole.
  for (QLabel* counter : {descriptionCounter, notesCounter}) {
    counter->setWordWrap(true);
    counter->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  notes = MakeTextArea(this, QRect(110, 640, 470, 70), book.notes, QStringLiteral("Notes"),
                       notesCounter);
  // Called directly, since the textChanged signals are not connected yet and both counters are
  // still blank.
  UpdateCounters();

  cancelButton = MakeButton(this, QStringLiteral("Cancel"), QRect(380, 740, 90, 25));
  saveButton = MakeButton(this, QStringLiteral("Save"), QRect(490, 740, 90, 25), true);
  // The free band left of Cancel.
  openBookButton = MakeButton(this, QStringLiteral("Open Book"), QRect(20, 740, 110, 25));
  showInFolderButton = MakeButton(this, QStringLiteral("Show in Folder"), QRect(140, 740, 130, 25));
  // Tab goes along the bottom row from the left: the book's file, then Cancel and Save.
  setTabOrder(notes, openBookButton);
  // Each call places its second widget right after its first, so the calls must form one unbroken
  // chain. In order of creation, Cancel and Save would come before the two file buttons.
  setTabOrder(openBookButton, showInFolderButton);
  setTabOrder(showInFolderButton, cancelButton);
  setTabOrder(cancelButton, saveButton);
  // Starts with the file buttons off and their explanation shown; OpenMetadataEditor passes the
  // book's file record afterwards. The call needs both buttons and the cover to exist.
  SetBookFile(std::nullopt);

  // Read back from the controls, not copied from the book, because they may change a value: a text
  // area, for one, returns "\r\n" as "\n". The values are listed in the order of the members of
  // shown_, and a new control that is saved needs its entry here and in CollectEdits.
  shown_ = {title->text(),
            author->text(),
            publisher->text(),
            genre->currentText(),
            language->text(),
            identifier->text(),
            isbn->text(),
            rights->text(),
            cost->text(),
            currency->currentText(),
            description->toPlainText(),
            notes->toPlainText(),
            date->date(),
            rating->value(),
            tags->tokens()};

  // Makes a slot that speaks up when a field becomes empty. The inner lambda copies the pointer,
  // not the text, so the message must outlive the connection, as a string literal does.
  auto blankCheck = [](const char* message) {
    return [message](const QString& text) {
      if (text.isEmpty()) ShowErrorBox(message);
    };
  };
  connect(title, &QLineEdit::textChanged, this, blankCheck("The Title field cannot be blank!\n"));
  connect(author, &QLineEdit::textChanged, this, blankCheck("The Author field cannot be blank!\n"));
  connect(genre, &QComboBox::editTextChanged, this,
          blankCheck("The Genre field cannot be blank!\n"));
  connect(description, &QPlainTextEdit::textChanged, this, [this] { UpdateCounters(); });
  connect(notes, &QPlainTextEdit::textChanged, this, [this] { UpdateCounters(); });
  // Keeps the stars in step with the spin box; nothing here leads back from the stars to the
  // rating.
  connect(rating, &QSpinBox::valueChanged, stars, &StarRating::setValue);
  connect(saveButton, &QPushButton::clicked, this, [this] { Save(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
  connect(openBookButton, &QPushButton::clicked, this, [this] { OpenBook(); });
  connect(showInFolderButton, &QPushButton::clicked, this, [this] { ShowInFolder(); });
}

// May be called again at any time: the buttons and all three tooltips are set anew from the
// record. A record with an empty path counts as no file.
void MetadataEditor::SetBookFile(std::optional<BookFileRecord> file) {
  file_ = std::move(file);
  const bool known = file_.has_value() && !file_->path.empty();
  for (QPushButton* b : {openBookButton, showInFolderButton}) {
    b->setEnabled(known);
    b->setToolTip(known ? QString() : QString::fromUtf8(kNoBookFileTip));
  }
  // The path as far as it reads as text; a name that is not UTF-8 shows replacement marks here
  // and nowhere else.
  cover->setToolTip(known ? QString::fromUtf8(kCoverTip) + QStringLiteral("\n") +
                                QString::fromUtf8(file_->path)
                          : QString::fromUtf8(kCoverTip));
}

// Looks at the disk at the moment of the click, since the file may have been moved after the
// record was read. It shows the message itself, so its callers just return on false.
bool MetadataEditor::BookFileFound() const {
  if (!file_ || file_->path.empty()) return false;
  std::error_code error;
  // With the error code no exception is thrown; a path that cannot be examined counts as not
  // found, as does a folder.
  if (std::filesystem::is_regular_file(std::filesystem::path(file_->path), error)) return true;
  ShowErrorBox("The book file could not be found:\n" + file_->path + "\n");
  return false;
}

void MetadataEditor::OpenBook() {
  if (!BookFileFound()) return;
  // The URL is made from the recorded path itself, not from the tooltip's text, which may have
  // lost bytes that are not UTF-8.
  Shell().urls->OpenUrl(LocalFileUrl(file_->path));
}

void MetadataEditor::ShowInFolder() {
  if (!BookFileFound()) return;
  const std::filesystem::path path(file_->path);
  const std::string folderUrl = LocalFileUrl(path.parent_path().native());
  // The fallback holds its own copy of the folder's URL and uses nothing of the editor, so it does
  // not depend on the dialog still being there.
  Shell().fileManager->ShowItem(LocalFileUrl(file_->path), [folderUrl] {
    // No file manager answered: the folder itself, with the desktop's handler for folders.
    Shell().urls->OpenUrl(folderUrl);
  });
}

MetadataEditor::~MetadataEditor() = default;

// QString sizes are UTF-16 code units, the unit in which the save cuts both texts, so the counter
// reaches 0 exactly at the point of the cut.
void MetadataEditor::UpdateCounters() {
  descriptionCounter->setText(CounterText(QStringLiteral("Description"),
                                          description->toPlainText().size(),
                                          static_cast<qsizetype>(kDescriptionLimit)));
  notesCounter->setText(CounterText(QStringLiteral("Notes"), notes->toPlainText().size(),
                                    static_cast<qsizetype>(kNotesLimit)));
}

// Starts from UntouchedEdits, which supplies the id and the loaded values, then puts in what the
// controls hold now and flags the differences. It changes nothing in the editor, so a failed save
// can be followed by another.
BookEdits MetadataEditor::CollectEdits() const {
  // Compares the present text with the text first shown. Typing something and taking it back
  // therefore counts as untouched, and the loaded value is written.
  auto text = [](const std::string& loaded, const QString& shown, const QString& now) {
    return EditedText{loaded, S(now), now != shown};
  };
  BookEdits e = UntouchedEdits(loaded_, bookId_);
  e.title = text(loaded_.title, shown_.title, title->text());
  e.author = text(loaded_.author, shown_.author, author->text());
  e.publisher = text(loaded_.publisher, shown_.publisher, publisher->text());
  e.genre = text(loaded_.genre, shown_.genre, genre->currentText());
  e.language = text(loaded_.language, shown_.language, language->text());
  e.identifier = text(loaded_.identifier, shown_.identifier, identifier->text());
  e.isbn = text(loaded_.isbn, shown_.isbn, isbn->text());
  e.rights = text(loaded_.rights, shown_.rights, rights->text());
  e.description = text(loaded_.description, shown_.description, description->toPlainText());
  e.notes = text(loaded_.notes, shown_.notes, notes->toPlainText());
  e.currency = text(loaded_.currency, shown_.currency, currency->currentText());

  const QDate picked = date->date();
  e.dateEdited = picked != shown_.date;
  e.pickedDate = {picked.year(), picked.month(), picked.day()};

  // The texts are compared, not the numbers: a stored 7.999 shows as "8.00" and stays 7.999 until
  // the text changes. Typing "8" over it is an edit.
  e.costEdited = cost->text() != shown_.cost;
  e.costText = S(cost->text());

  e.tagsEdited = tags->tokens() != shown_.tokens;
  // UntouchedEdits has already put the stored tags here; without the clear each would be there
  // twice.
  e.tokens.clear();
  for (const QString& t : tags->tokens()) e.tokens.push_back(S(t));

  // A stored 0 was shown as 1, so leaving the box at 1 keeps the 0.
  e.ratingEdited = rating->value() != shown_.rating;
  e.rating = rating->value();
  return e;
}

void MetadataEditor::Save() {
  // Needed besides the messages while typing: a field that was blank from the start sends no
  // change signal. Only empty text is stopped here, not spaces.
  if (title->text().isEmpty() || author->text().isEmpty() || genre->currentText().isEmpty()) {
    ShowErrorBox("The Title, Author, and Genre fields cannot be blank!\n");
    return;
  }
  // The editor stays on screen while the save may wait for the catalogue, and stays open with
  // the user's values when it could not save them.
  switch (SaveEditedBook(db_, *this)) {
    case SaveResult::Saved:
      // The window goes away for a finished save and for a book that is gone, since trying again
      // would help in neither case. SaveEditedBook has already shown any message.
      hide();
      Finish(Outcome::Saved);
      return;
    case SaveResult::BookGone:
      hide();
      Finish(Outcome::BookGone);
      return;
    case SaveResult::NotSaved:
      return;
  }
}

void MetadataEditor::Cancel() {
  hide();
  Finish(Outcome::Cancelled);
}

// Qt calls this for Escape and for the window's close button, so both leave the same recorded
// outcome as the Cancel button.
void MetadataEditor::reject() { Cancel(); }

void MetadataEditor::Finish(Outcome outcome) {
  // Set before done, which ends the exec call in OpenMetadataEditor, where the outcome is read
  // next. The dialog's own result cannot replace it: BookGone and Cancelled are both Rejected.
  outcome_ = outcome;
  done(outcome == Outcome::Saved ? QDialog::Accepted : QDialog::Rejected);
}

}  // namespace quillery
