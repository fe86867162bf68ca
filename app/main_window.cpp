// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QUrl>
#include <QWheelEvent>

#include "app/dispatch.h"
#include "app/import_ui.h"
#include "app/shell_state.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "browse/view_queries.h"

namespace quillery {

namespace {

// A row of exclusive buttons, the first one pressed; each button's id is its index.
template <std::size_t N>
QWidget* Segmented(QWidget* parent, QButtonGroup* group, const char* const (&labels)[N],
                   const char* name) {
  // The count comes from the array's own type, so a label added to a table gets its button with no
  // second number to keep in step. The tables' order matters, as the index reaches ShowType or
  // ShowFacet as the id.
  constexpr int count = static_cast<int>(N);
  auto* box = new QWidget(parent);
  box->setAccessibleName(name);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < count; ++i) {
    auto* b = new QPushButton(labels[i], box);
    b->setCheckable(true);
    // Reached with Tab (a click leaves the focus where it was); the text is its name.
    b->setFocusPolicy(Qt::TabFocus);
    b->setAccessibleName(QString(name) + ": " + labels[i]);
    // A push button's height is fixed by default; expanding both ways lets the row fill whatever
    // geometry the caller gives the box.
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    group->addButton(b, i);
    row->addWidget(b);
  }
  group->setExclusive(true);
  // Checking a button in code emits no idClicked, so the first choice is shown as pressed without
  // running its handler.
  group->button(0)->setChecked(true);
  return box;
}

}  // namespace

// Builds only the empty frame: the content area and the application-wide event filter. The Create
// methods place their controls in content_ and publish most of them through grid_.controls, where
// the browse functions find them.
MainWindow::MainWindow(BrowseState& grid) : grid_(grid) {
  // Closing only hides the window; the object lives on until its owner deletes it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle("Quillery");
  // CustomizeWindowHint drops the default decorations, so each wanted one is named. Maximise is
  // left out, in keeping with the fixed content size.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  content_ = new QWidget(this);
  // The size is fixed on the content, not on the window, so the menu bar's height comes on top.
  // The Create methods' coordinates are relative to this widget.
  content_->setFixedSize(Shell().geometry.width, Shell().geometry.height);
  setCentralWidget(content_);
  grid_.controls.content = content_;
  setAcceptDrops(true);
  // Installed on the application, the filter sees events of other windows and dialogs too, so each
  // branch in eventFilter has to check that the event belongs here.
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  // Taken off before the members are destroyed, so no event sent during teardown enters
  // eventFilter. The test covers a window that outlives the application object.
  if (QCoreApplication::instance()) qApp->removeEventFilter(this);
}

// Finds what AddItem registered. The result is null for an unknown number and before CreateMenus
// has run, so callers have to test it.
QAction* MainWindow::menuItem(int number) const {
  auto it = items_.find(number);
  return it == items_.end() ? nullptr : it->second;
}

// Several keys may share one number: Up and Page Up both queue kShortcutUp. May be called again,
// since each key's earlier entry is removed first.
void MainWindow::RegisterShortcuts() {
  const std::pair<QKeySequence, int> keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_I), kShortcutAnalytics},
      {QKeySequence(Qt::CTRL | Qt::Key_G), kShortcutFind},
      {QKeySequence(Qt::Key_Up), kShortcutUp},
      {QKeySequence(Qt::Key_Down), kShortcutDown},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Up), kShortcutFirst},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Down), kShortcutLast},
      // The keys every other paged view uses, for the same four moves.
      {QKeySequence(Qt::Key_PageUp), kShortcutUp},
      {QKeySequence(Qt::Key_PageDown), kShortcutDown},
      {QKeySequence(Qt::Key_Home), kShortcutFirst},
      {QKeySequence(Qt::Key_End), kShortcutLast},
  };
  // Two shortcuts on one key in the same window are ambiguous to Qt, which then emits activated
  // for neither; hence the old one goes before the new one is made.
  for (const auto& [key, number] : keys) {
    // A key registered again replaces its old entry.
    for (auto it = shortcuts_.begin(); it != shortcuts_.end();) {
      if ((*it)->key() == key) {
        delete *it;
        // erase returns the entry after the removed one, so this branch must not advance the
        // iterator again.
        it = shortcuts_.erase(it);
      } else {
        ++it;
      }
    }
    auto* s = new QShortcut(key, this);
    s->setContext(Qt::WindowShortcut);
    s->setProperty("number", number);
    // The lambda holds its own copy of the number, because the keys array is gone once this method
    // returns.
    connect(s, &QShortcut::activated, this, [n = number] { QueueMenuItem(n); });
    shortcuts_.push_back(s);
  }
}

void MainWindow::CreateSearchField() {
  search_ = new QLineEdit(content_);
  search_->setGeometry(30, 20, 350, 26);
  search_->setClearButtonEnabled(true);
  search_->setPlaceholderText("Search");
  search_->setAccessibleName("Search");
  search_->setAcceptDrops(false);  // dropped files go to the window
  // textChanged also fires when the text is set or cleared by code, not just on typing, so each
  // such change runs the search too.
  connect(search_, &QLineEdit::textChanged, this,
          [this](const QString& t) { RunSearchLive(grid_, Catalogue(), t); });
}

void MainWindow::CreateTypeSelector() {
  types_ = new QButtonGroup(this);
  QWidget* box = Segmented(content_, types_, kTypeLabels, "Book type");
  box->setGeometry(30, 60, 350, 24);
  grid_.controls.typeSelector = types_;
  connect(types_, &QButtonGroup::idClicked, this,
          [this](int id) { ShowType(grid_, Catalogue(), id); });
}

void MainWindow::CreateStatusLine() {
  const WindowGeometry& g = Shell().geometry;
  status_ = new QLabel(content_);
  // With a content area of 800 x 750, for example, the line starts at y 720 and is 740 wide: 30
  // free at either side and 6 below.
  status_->setGeometry(30, g.height - 30, g.width - 60, 24);
  status_->setAlignment(Qt::AlignCenter);
  QFont font = QApplication::font();
  font.setPointSize(12);
  status_->setFont(font);
  status_->setProperty("number", kControlStatusLine);
  // No name of its own: its text is its name, so each new text is announced as a change.
  status_->setAccessibleDescription("Status");
  grid_.controls.statusLine = status_;
}

void MainWindow::CreateFacetSelector() {
  facets_ = new QButtonGroup(this);
  QWidget* box = Segmented(content_, facets_, kFacetLabels, "Filter by");
  box->setGeometry(420, 20, 350, 24);
  connect(facets_, &QButtonGroup::idClicked, this, [this](int id) { ShowFacet(grid_, id); });
}

// The four lists lie on the same spot and one shows at a time. Index k ties together the list, its
// label in kFacetLabels and the facet button's id, so the order of all three must agree.
void MainWindow::CreateValueLists() {
  const int numbers[4] = {kControlGenreList, kControlPublisherList, kControlAuthorList,
                          kControlRatingList};
  for (int k = 0; k < 4; ++k) {
    auto* list = new QComboBox(content_);
    list->setEditable(false);
    list->setGeometry(420, 60, k == 3 ? 100 : 280, 25);
    list->setProperty("number", numbers[k]);
    list->setAccessibleName(QString(kFacetLabels[k]) + " filter");
    // On Linux a list box is read by its value; its description says what it filters.
    list->setAccessibleDescription(list->accessibleName());
    // List 0 shows first because Segmented starts with button 0 pressed.
    list->setVisible(k == 0);
    lists_[k] = list;
    grid_.controls.valueLists[k] = list;
  }
  // Filled after the loop, when grid_.controls.valueLists holds all four lists.
  FillFacetLists(grid_, Catalogue());
}

void MainWindow::CreateHelpText() {
  help_ = new QLabel(QString::fromUtf8(kHelpText), content_);
  help_->setGeometry(20, 180, 750, 120);
  help_->setAlignment(Qt::AlignCenter);
  help_->setWordWrap(true);
  // Plain text keeps Qt from guessing at rich text should the help contain markup-like characters.
  help_->setTextFormat(Qt::PlainText);
  help_->setFrameShape(QFrame::Box);
  help_->setProperty("number", kControlHelpText);
  grid_.controls.helpText = help_;
}

void MainWindow::CreatePager() {
  // Needs CreateValueLists to have run, as that fills lists_. activated reports only the user's
  // choices, so filling a list or setting its index in code does not apply the view.
  for (QComboBox* list : lists_)
    connect(list, &QComboBox::activated, this, [this](int) { ApplyView(grid_, Catalogue()); });
  const WindowGeometry& g = Shell().geometry;
  pager_ = new QScrollBar(Qt::Vertical, content_);
  pager_->setGeometry(g.width - 20, 100, 20, 620);
  pager_->setRange(0, 100);
  pager_->setPageStep(1);
  pager_->setProperty("number", kControlPager);
  pager_->setAccessibleName("Page");
  grid_.controls.pager = pager_;
  // Unlike the lists' activated, valueChanged also fires when code moves the pager. Connected
  // after the range and step are set, so the setup itself cannot turn a page.
  connect(pager_, &QScrollBar::valueChanged, this,
          [this](int v) { OnPagerMoved(grid_, Catalogue(), v); });
}

void MainWindow::CreateSortButton() {
  const WindowGeometry& g = Shell().geometry;
  sortButton_ = new QPushButton("Sort by...", content_);
  sortButton_->setGeometry(g.width - 100, 54, 70, 36);
  QFont small = sortButton_->font();
  // Scaled from the style's own size so that it follows the desktop font: 10 points become 8.5.
  small.setPointSizeF(small.pointSizeF() * 0.85);
  sortButton_->setFont(small);
  sortButton_->setFocusPolicy(Qt::TabFocus);
  sortButton_->setAccessibleName("Sort by");
  sortMenu_ = new QMenu(this);
  sortMenu_->setProperty("number", 112);
  grid_.controls.sortMenu = sortMenu_;
  for (const SortOrderInfo& order : kSortOrders) {
    // Each action carries its order's number both as data and in its lambda. No order is ticked
    // here, and no action group makes the ticks exclusive.
    const int n = order.number;
    QAction* a = sortMenu_->addAction(order.menuItem);
    a->setCheckable(true);
    a->setData(n);
    connect(a, &QAction::triggered, this,
            [this, n] { ChooseSort(grid_, Catalogue(), *Shell().preferences, n); });
  }
  connect(sortButton_, &QPushButton::clicked, this, [this] {
    // From the keyboard the menu opens under the button, not wherever the mouse is.
    const bool mouse = sortButton_->rect().contains(sortButton_->mapFromGlobal(QCursor::pos()));
    // popup returns at once and leaves the main event loop running, where exec would start a
    // nested one.
    sortMenu_->popup(mouse ? QCursor::pos()
                           : sortButton_->mapToGlobal(QPoint(0, sortButton_->height())));
  });
}

// The number is the item's identity throughout: stored as the action's data, queued when chosen,
// and the key for menuItem. A second item with the same number would take the first one's place in
// items_.
QAction* MainWindow::AddItem(QMenu* menu, int number, const char* text) {
  QAction* a = menu->addAction(text);
  a->setData(number);
  connect(a, &QAction::triggered, this, [number] { QueueMenuItem(number); });
  items_[number] = a;
  return a;
}

void MainWindow::CreateMenus() {
  QMenuBar* bar = menuBar();
  // Keeps the bar inside the window rather than in a desktop-wide menu; OpenFirstMenu and the
  // journey probe's menu positions work on this bar.
  bar->setNativeMenuBar(false);
  // The underlined letters give Alt+Q, Alt+F and Alt+H; the texts stay as they are.
  appMenu_ = bar->addMenu("&Quillery");
  QAction* about = AddItem(appMenu_, kItemAbout, "About Quillery");
  // Without NoRole, Qt may judge an item by its text and move it to the application menu on
  // platforms that have one.
  about->setMenuRole(QAction::NoRole);
  QAction* prefs = AddItem(appMenu_, kItemPreferences, "Preferences...");
  prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  prefs->setMenuRole(QAction::NoRole);
  appMenu_->addSeparator();
  QAction* quit = AddItem(appMenu_, kItemQuit, "Quit Quillery");
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setMenuRole(QAction::NoRole);

  fileMenu_ = bar->addMenu("&File");
  AddItem(fileMenu_, kItemAddBooks, "Add Books...")
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  AddItem(fileMenu_, kItemAddFolder, "Add Folder...")
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  fileMenu_->addSeparator();
  AddItem(fileMenu_, kItemExportCsv, "Export Book Collection to CSV...");
  AddItem(fileMenu_, kItemExportJson, "Export Book Collection to JSON...");
  fileMenu_->addSeparator();
  AddItem(fileMenu_, kItemBackup, "Export the Book Collection Database...");
  fileMenu_->addSeparator();
  AddItem(fileMenu_, kItemClearCatalog, "Delete all Books from the Database...");

  housekeepingMenu_ = bar->addMenu("&Housekeeping");
  AddItem(housekeepingMenu_, kItemDonate, "Buy me a Coffee!");
  housekeepingMenu_->addSeparator();
  QAction* analytics =
      AddItem(housekeepingMenu_, kItemAnalytics, "Show Book Collection Analytics...");
  // Shown in the menu; the window's own Ctrl+I shortcut does the work, so the two never
  // compete for the key.
  analytics->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
  analytics->setShortcutContext(Qt::WidgetShortcut);
  housekeepingMenu_->addSeparator();
  AddItem(housekeepingMenu_, kItemCheckBookFiles, "Check Book Files...");
  AddItem(housekeepingMenu_, kItemRescanFolders, "Rescan Folders");
  housekeepingMenu_->addSeparator();
  AddItem(housekeepingMenu_, kItemUserGuide, "Read the Quillery User Guide");
  housekeepingMenu_->addSeparator();
  AddItem(housekeepingMenu_, kItemCheckUpdates, "Check for Updates");

  for (QMenu* m : {fileMenu_, housekeepingMenu_})
    connect(m, &QMenu::aboutToShow, this, [] { UpdateCatalogMenuItems(); });
  // F10 opens the first menu, as in every other desktop program.
  auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
  f10->setContext(Qt::WindowShortcut);
  connect(f10, &QShortcut::activated, this, [this] { OpenFirstMenu(); });
  // Run once with items_ complete, rather than waiting for a menu to be opened.
  UpdateCatalogMenuItems();
}

void MainWindow::OpenFirstMenu() {
  QMenuBar* bar = menuBar();
  // first() must not be called on an empty list. The focus set below is also what eventFilter
  // tests before it leaves the arrow keys to the bar.
  if (!bar->actions().isEmpty()) {
    bar->setFocus(Qt::ShortcutFocusReason);
    bar->setActiveAction(bar->actions().first());
  }
}

void MainWindow::CloseQuietly() {
  // Set before close(), which delivers closeEvent before it returns. The flag is not cleared here,
  // so later closes of this window pass without a question as well.
  quietClose_ = true;
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (quietClose_ || Shell().shutDown) {
    event->accept();
    return;
  }
  // The close button asks first; the window stays until the answer is Yes.
  event->ignore();
  QueueQuitConfirmation();
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Other state changes raise this event too, so the last state is compared: going from normal
    // to minimised reports once, and a further event while still minimised reports nothing.
    const bool minimised = isMinimized();
    if (minimised && !wasMinimised_) OnMainWindowMinimised();
    if (!minimised && wasMinimised_) OnMainWindowRestored();
    wasMinimised_ = minimised;
  }
  QMainWindow::changeEvent(event);
}

void MainWindow::RecordGeometry() {
  // A hidden window may not have reached its place yet, so its position is not recorded.
  if (!isVisible()) return;
  WindowGeometry& g = Shell().geometry;
  g.x = x();
  g.y = y();
  // The content's size, because the constructor gives it back to the content. Recording the
  // window's height would add the menu bar each time: 750 with a 22 high bar would become 772,
  // then 794.
  g.width = content_->width();
  g.height = content_->height();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  RecordGeometry();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  RecordGeometry();
}

// Keeps local paths, folders included, and skips other links: two files and a web address give two
// paths. File types are not checked here.
QStringList MainWindow::DroppedFiles(const QMimeData* mime) {
  QStringList paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (DroppedFiles(event->mimeData()).isEmpty()) return;
  // Copy is forced whatever the source proposes, since a source told of a move may delete its
  // originals. accept() keeps this action, where acceptProposedAction() would put the proposed one
  // back.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (DroppedFiles(event->mimeData()).isEmpty()) return;
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void MainWindow::dropEvent(QDropEvent* event) {
  QStringList paths = DroppedFiles(event->mimeData());
  if (paths.isEmpty()) return;
  event->setDropAction(Qt::CopyAction);
  event->accept();
  // This only stores the paths and posts an event, so the drop ends before the import begins. A
  // further drop is ignored while one is still pending.
  OnFilesDropped(paths);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The menu bar, chosen from the keyboard, keeps its arrows and Return: the window's page
  // moves take them only elsewhere.
  if (auto* bar = qobject_cast<QMenuBar*>(watched); bar &&
                                                    event->type() == QEvent::ShortcutOverride &&
                                                    bar->window() == this && bar->hasFocus()) {
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
      case Qt::Key_Escape:
        // With a modifier the key stays a window shortcut, such as Ctrl+Shift+Up for the first
        // page.
        if (key->modifiers() == Qt::NoModifier) {
          // Accepting a ShortcutOverride tells Qt to deliver the key as an ordinary press instead
          // of firing the matching shortcut; returning false lets the event go on to the bar.
          event->accept();
          return false;
        }
        break;
      default:
        break;
    }
  }
  // Alt pressed and let go alone opens the first menu (unless the style does so itself).
  if (auto* w = qobject_cast<QWidget*>(watched);
      w && w->window() == this &&
      !style()->styleHint(QStyle::SH_MenuBar_AltKeyNavigation, nullptr, this)) {
    const QEvent::Type t = event->type();
    if (t == QEvent::KeyPress || t == QEvent::ShortcutOverride) {
      // Another key with it (Alt+F, which a shortcut may take before any key press) ends it.
      const auto* key = static_cast<QKeyEvent*>(event);
      // For Alt+F, Alt sets the flag, F clears it, and the release of Alt then does nothing. Held
      // keys repeat, so only the first press of Alt counts.
      if (key->key() != Qt::Key_Alt)
        altAlone_ = false;
      else if (t == QEvent::KeyPress && !key->isAutoRepeat())
        altAlone_ = true;
    } else if (t == QEvent::KeyRelease) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Alt && altAlone_ && !key->isAutoRepeat()) {
        // Cleared before the menu opens, so the same release passed on to a parent widget does not
        // open it again.
        altAlone_ = false;
        OpenFirstMenu();
      }
    } else if (t == QEvent::MouseButtonPress) {
      // A click while Alt is held, as in Alt+click, is not Alt alone.
      altAlone_ = false;
    }
  }
  if (event->type() == QEvent::KeyPress && watched == search_ && search_->text().isEmpty()) {
    // The search field keeps Home and End for its text; while it is empty they page the grid.
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() == Qt::NoModifier &&
        (key->key() == Qt::Key_Home || key->key() == Qt::Key_End)) {
      // The field takes Home and End ahead of the window's shortcuts, so the move is queued from
      // here. Returning true keeps the press from the field.
      QueueMenuItem(key->key() == Qt::Key_Home ? kShortcutFirst : kShortcutLast);
      return true;
    }
  }
  if (event->type() == QEvent::Wheel) {
    auto* w = qobject_cast<QWidget*>(watched);
    // Qt hands the event to the native window object first, which is no QWidget and so is passed
    // by. An open list's popup is a window of its own and keeps its normal scrolling.
    if (w && w->window() == this) {
      // Wheel paging takes every wheel event of the window, the pager's included, so one
      // notch moves one page and the gate sees each event once.
      const auto* wheel = static_cast<QWheelEvent*>(event);
      // A standard notch is 120 units, giving 1.0; a touchpad step of 30 gives 0.25, so the
      // fraction is handed on unrounded. Returning true stops the event from travelling to parent
      // widgets and being counted twice.
      WheelStep(wheel->angleDelta().y() / 120.0, NowMs());
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace quillery
