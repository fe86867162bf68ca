// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: search field, type and facet selectors, the four value lists, "Sort by...",
// the pager, status line, help text and the cover grid, all at fixed frames in a window of
// fixed size, with the "Quillery", "File" and "Housekeeping" menus.
#include <QMainWindow>
#include <QStringList>
#include <array>
#include <map>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QPushButton;
class QScrollBar;
class QShortcut;

namespace quillery {

inline constexpr const char* kHelpText =
    "\nDrag one or more EPUB, MOBI, AZW3, and PDF E-Books or CBZ Comics over to this window to "
    "add them to the Book Catalog.\n\rLeft-click on any Book Cover to edit its Book Catalog "
    "metadata\n\rRight-click on any thumbnail image to delete a Book from the Catalog";

// Control numbers of the main window.
inline constexpr int kControlHelpText = 419;
inline constexpr int kControlGenreList = 426;
inline constexpr int kControlPublisherList = 427;
inline constexpr int kControlAuthorList = 428;
inline constexpr int kControlRatingList = 429;
inline constexpr int kControlPager = 430;
inline constexpr int kControlStatusLine = 432;

struct BrowseState;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // The window over the grid's state: it registers its controls there as it creates them, and
  // its selectors, lists, pager and Sort menu list into it.
  explicit MainWindow(BrowseState& grid);
  ~MainWindow() override;

  // The area the frames are measured in.
  QWidget* content() const { return content_; }
  QLineEdit* searchField() const { return search_; }
  QButtonGroup* typeSelector() const { return types_; }
  QButtonGroup* facetSelector() const { return facets_; }
  // Value list by facet kind: 0 Genre, 1 Publisher, 2 Author, 3 Rating.
  QComboBox* valueList(int facetKind) const { return lists_[facetKind]; }
  QPushButton* sortButton() const { return sortButton_; }
  QMenu* sortMenu() const { return sortMenu_; }
  QScrollBar* pager() const { return pager_; }
  QLabel* statusLine() const { return status_; }
  QLabel* helpText() const { return help_; }
  // A menu item by its number (0 for none).
  QAction* menuItem(int number) const;
  QMenu* fileMenu() const { return fileMenu_; }
  QMenu* housekeepingMenu() const { return housekeepingMenu_; }
  QMenu* appMenu() const { return appMenu_; }
  const std::vector<QShortcut*>& shortcuts() const { return shortcuts_; }

  // The first menu of the menu bar, open (F10, Alt alone).
  void OpenFirstMenu();
  // Closing for a rebuild or shutdown, not by the user: no question.
  void CloseQuietly();

  // The paths of a drop, or none when it carries no local files.
  static QStringList DroppedFiles(const QMimeData* mime);

  // The steps of the build that make the controls; BuildMainWindow runs them in order.
  void RegisterShortcuts();
  void CreateSearchField();
  void CreateTypeSelector();
  void CreateStatusLine();
  void CreateFacetSelector();
  void CreateValueLists();
  void CreateHelpText();
  void CreatePager();
  void CreateSortButton();
  void CreateMenus();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void RecordGeometry();
  QAction* AddItem(QMenu* menu, int number, const char* text);

  BrowseState& grid_;
  QWidget* content_ = nullptr;
  QLineEdit* search_ = nullptr;
  QButtonGroup* types_ = nullptr;
  QButtonGroup* facets_ = nullptr;
  std::array<QComboBox*, 4> lists_{};
  QPushButton* sortButton_ = nullptr;
  QMenu* sortMenu_ = nullptr;
  QScrollBar* pager_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* help_ = nullptr;
  QMenu* appMenu_ = nullptr;
  QMenu* fileMenu_ = nullptr;
  QMenu* housekeepingMenu_ = nullptr;
  std::map<int, QAction*> items_;
  std::vector<QShortcut*> shortcuts_;
  bool quietClose_ = false;
  bool wasMinimised_ = false;
  bool altAlone_ = false;
};

}  // namespace quillery
