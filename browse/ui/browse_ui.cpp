// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/ui/browse_ui.h"

#include <QApplication>
#include <QButtonGroup>
#include <QByteArray>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStringListModel>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "browse/paging.h"
#include "browse/search/live_search.h"
#include "browse/search/search.h"
#include "browse/sorted_lists.h"
#include "browse/ui/browse_state.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "imaging/base64.h"
#include "text/utf8.h"
#include "toolkit/focus_ring.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

using Listing = BrowseState::Listing;

std::unique_ptr<BrowseState>& BrowseInstance() {
  static std::unique_ptr<BrowseState> state;
  return state;
}

}  // namespace

BrowseState& Browse() {
  auto& state = BrowseInstance();
  if (!state) state = std::make_unique<BrowseState>();
  return *state;
}

void ReleaseBrowseState() {
  StopLiveSearch();
  BrowseInstance().reset();
}

// ---- CoverCache

const QImage* CoverCache::Find(std::int64_t id) {
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return &it->second.cell;
}

void CoverCache::Insert(std::int64_t id, QImage cell) {
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second.cell = std::move(cell);
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return;
  }
  uses_.push_front(id);
  map_.emplace(id, Slot{std::move(cell), uses_.begin()});
  Trim();
}

void CoverCache::Remove(std::int64_t id) {
  auto it = map_.find(id);
  if (it == map_.end()) return;
  uses_.erase(it->second.use);
  map_.erase(it);
}

void CoverCache::Clear() {
  map_.clear();
  uses_.clear();
}

void CoverCache::setCapacity(std::size_t capacity) {
  capacity_ = capacity;
  Trim();
}

void CoverCache::Trim() {
  while (map_.size() > capacity_ && !uses_.empty()) {
    map_.erase(uses_.back());
    uses_.pop_back();
  }
}

// ---- Cells

QImage DecodeThumbnail(const std::string& text) {
  if (text.empty()) return QImage();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  if (clean.size() < 22) return QImage();
  const std::optional<std::vector<std::uint8_t>> bytes = DecodeBase64(clean);
  if (!bytes || bytes->empty()) return QImage();
  QImage image;
  if (!image.loadFromData(bytes->data(), static_cast<int>(bytes->size()))) return QImage();
  return image;
}

const QImage& PlaceholderCover() {
  static const QImage placeholder = [] {
    QImage img(kCellWidth, kCellHeight, QImage::Format_RGB888);
    img.fill(QColor(240, 240, 240));
    QPainter p(&img);
    p.setPen(QColor(0, 0, 0));
    p.drawRect(0, 0, kCellWidth - 1, kCellHeight - 1);
    const QString text = "No Cover Found!";
    QFontMetrics fm(p.font());
    const double tw = fm.horizontalAdvance(text), th = fm.height();
    p.setPen(QColor(100, 100, 100));
    p.drawText(QRectF((kCellWidth - tw) * 0.5, (kCellHeight - th) * 0.5, tw, th),
               Qt::AlignLeft | Qt::AlignTop, text);
    return img;
  }();
  return placeholder;
}

QImage MakeCoverCell(const QImage& source) {
  if (source.isNull()) return PlaceholderCover();
  QImage cell(kCellWidth, kCellHeight, QImage::Format_RGB888);
  const int w = source.width(), h = source.height();
  if (w <= 0 || h <= 0) {
    cell.fill(QColor(245, 245, 245));
    return cell;
  }
  cell.fill(QColor(240, 240, 240));
  const float s = static_cast<float>(std::min(120.0 / w, 180.0 / h));
  const int dw = static_cast<int>(std::nearbyint(static_cast<float>(w) * s));
  const int dh = static_cast<int>(std::nearbyint(static_cast<float>(h) * s));
  QPainter p(&cell);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRect((kCellWidth - dw) / 2, (kCellHeight - dh) / 2, dw, dh), source);
  return cell;
}

QString CoverTooltip(const std::string& title, const std::string& author, const std::string& type) {
  // Cut in UTF-16 units, as the tooltip counts, but never through a surrogate pair.
  const std::string_view shown = CutToUtf16Units(title, 140);
  QString tip = QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
  if (shown.size() < title.size()) tip += "...";
  if (type != "cbz") tip += "\nby " + QString::fromStdString(author);
  return tip;
}

namespace {

// A cover on the grid: shows its cell and carries its book's id. It takes the focus: the arrow
// keys move among the page's covers (Up on the first row and Down on the last are left to the
// window's page moves), Return or Space opens the editor, Delete or the Menu key asks to delete.
class CoverCell : public QLabel {
 public:
  CoverCell(QWidget* parent, std::int64_t id, int index) : QLabel(parent), id_(id), index_(index) {
    setProperty("bookId", static_cast<qlonglong>(id));
    setProperty("cellIndex", index);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  // The focus is drawn as a ring in the highlight colour over the cover's edge.
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    PaintFocusRing(*this);
  }
  void focusInEvent(QFocusEvent* event) override {
    QLabel::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QLabel::focusOutEvent(event);
    update();
  }

  // A neighbour on the page for an arrow key, or -1 when the key leaves the page.
  int Neighbour(int key) const {
    const int count = static_cast<int>(PageCells().size());
    int to = -1;
    switch (key) {
      case Qt::Key_Left:
        to = index_ - 1;
        break;
      case Qt::Key_Right:
        to = index_ + 1;
        break;
      case Qt::Key_Up:
        to = index_ - kGridColumns;
        break;
      case Qt::Key_Down:
        to = index_ + kGridColumns;
        break;
      default:
        return -1;
    }
    return to >= 0 && to < count ? to : -1;
  }

  bool event(QEvent* e) override {
    if (e->type() == QEvent::ShortcutOverride) {
      auto* key = static_cast<QKeyEvent*>(e);
      // Up and Down are the window's page moves; inside the page they move the focus.
      if (key->modifiers() == Qt::NoModifier && Neighbour(key->key()) >= 0) {
        e->accept();
        return true;
      }
    }
    return QLabel::event(e);
  }

  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if (const int to = Neighbour(key); to >= 0) {
      PageCells()[static_cast<std::size_t>(to)]->setFocus(Qt::OtherFocusReason);
      return;
    }
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        if (id_ > 0 && Hooks().coverClicked) Hooks().coverClicked(id_, false);
        return;
      }
      if (key == Qt::Key_Delete) {
        if (Hooks().coverClicked) Hooks().coverClicked(id_, true);
        return;
      }
    }
    QLabel::keyPressEvent(event);
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    // The Menu key (a mouse's right button is taken by mousePressEvent).
    if (event->reason() == QContextMenuEvent::Keyboard && Hooks().coverClicked)
      Hooks().coverClicked(id_, true);
    event->accept();
  }

  void mousePressEvent(QMouseEvent* event) override {
    // A Control-click (Meta in Qt's terms) counts as a right click.
    const bool right =
        event->button() == Qt::RightButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::MetaModifier));
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
      if (Hooks().coverClicked) Hooks().coverClicked(id_, right);
    event->accept();
  }

 private:
  std::int64_t id_;
  int index_;
};

CatalogDatabase* OpenDb() {
  CatalogDatabase* db = Shell().db();
  return db && db->isOpen() ? db : nullptr;
}

QFont LabelFont() {
  QFont font = QApplication::font();
  font.setPointSize(12);
  return font;
}

// Decodes the covers of a page ahead of time, so the next page move finds them.
void WarmPage(int page) {
  const auto& books = Browse().shownBooks;
  const int items = static_cast<int>(books.size());
  if (page < 0 || page >= PageCount(items)) return;
  const PageSlice slice = SliceForPage(items, page);
  for (int i = slice.first; i < slice.end; ++i) CoverFor(books[i].id);
}

void ScheduleWarmPages() {
  // After the page is on screen, one page each way; skipped when the view changed meanwhile.
  const int page = Browse().pageIndex;
  const std::size_t items = Browse().shownBooks.size();
  QTimer::singleShot(0, Shell().dispatcher, [page, items] {
    ShellState& s = Shell();
    BrowseState& b = Browse();
    if (s.shutDown || b.pageIndex != page || b.shownBooks.size() != items) return;
    if (!s.mainWindow || s.mainWindow->isMinimized()) return;
    WarmPage(page + 1);
    WarmPage(page - 1);
  });
}

void ApplyPager(int items, int page) {
  BrowseState& b = Browse();
  QScrollBar* pager = b.controls.pager;
  if (!Shell().mainWindow || !pager) return;
  const PagerState p = PagerFor(items, page);
  const bool guard = b.pagerGuard;
  b.pagerGuard = true;
  pager->setMinimum(p.minimum);
  pager->setMaximum(p.maximum);
  pager->setPageStep(p.pageStep);
  if (pager->value() != p.position) pager->setValue(p.position);
  pager->setEnabled(p.enabled);
  b.pagerGuard = guard;
}

// Counts the lists shown: a search result handed back after another list replaced the one on
// screen belongs to a search that has ended.
std::uint64_t& ListingSerial() {
  static std::uint64_t serial = 0;
  return serial;
}

std::int64_t& ListShownAt() {
  static std::int64_t at = 0;
  return at;
}

// A new list replaces the old one, from its first page.
void ShowList(std::vector<ListedBook> books) {
  ++ListingSerial();
  BrowseState& b = Browse();
  b.shownBooks = std::move(books);
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  b.pageIndex = 0;
  ShowPage();
  ListShownAt() = QDateTime::currentMSecsSinceEpoch();
}

void OnKeptListsLoaded();

// The kept lists, up to date with the catalogue; null when the statements answer, or while
// the first load runs on a worker (then `waiting` is set for the listing asked for).
ListCache* KeptCache(Listing listing, int segment = 0) {
  BrowseState& b = Browse();
  b.listing = listing;
  b.listingSegment = segment;
  b.waiting = false;
  CatalogDatabase* db = OpenDb();
  if (!db) return nullptr;
  if (!b.kept || !b.kept->Serves(*db)) {
    b.kept.reset();
    QObject* dispatcher = Shell().dispatcher;
    b.kept = std::make_unique<KeptLists>(*db, [dispatcher] {
      if (dispatcher)
        QMetaObject::invokeMethod(
            dispatcher, [] { OnKeptListsLoaded(); }, Qt::QueuedConnection);
    });
  }
  b.kept->TakeLoaded();
  ListCache* cache = b.kept->Current();
  if (!cache) b.waiting = b.kept->loading();
  return cache;
}

// The view's books from the kept lists into `books` (the list shown, moved out to be filled
// again in place); false when the statement must answer.
bool FillFromKept(const ListCache* cache, const ViewFilter& filter, int sort,
                  std::vector<ListedBook>& books) {
  BrowseState& b = Browse();
  const BrowseState::ShownFrom was = b.shownFrom;
  b.shownFrom = {};
  if (!cache || !sort) return false;
  const BrowseState::ShownFrom now{cache->version(), filter, sort};
  if (was.version == now.version && was.filter == now.filter && was.sort == now.sort) {
    b.shownFrom = now;
    return true;
  }
  if (!cache->ListInto(filter, sort, books)) return false;
  b.shownFrom = now;
  return true;
}

int SortNumberOf(const std::string& orderBy) {
  for (const SortOrderInfo& order : kSortOrders)
    if (orderBy == order.orderBy) return order.number;
  return 0;
}

// The lists a worker loaded are in: the value lists are filled again and the listing on
// screen made again from them, on the page it showed.
void OnKeptListsLoaded() {
  ShellState& s = Shell();
  BrowseState& b = Browse();
  if (s.shutDown || !b.kept || !b.kept->TakeLoaded()) return;
  if (!s.mainWindow || s.rebuildGuard) return;
  FillFacetLists();
  const int page = b.pageIndex;
  switch (b.listing) {
    case Listing::Catalog:
      LoadCatalog();
      break;
    case Listing::View:
      ApplyView();
      break;
    case Listing::Type:
      ShowType(b.listingSegment);
      break;
    default:
      return;
  }
  b.pageIndex = page;
  ShowPage();
  SyncPager();
}

}  // namespace

void ForgetKeptLists() {
  BrowseState& b = Browse();
  b.kept.reset();
  b.facetItemsVersion = {};
}

bool ListsLoading() {
  BrowseState& b = Browse();
  return b.waiting || (b.kept && b.kept->loading());
}

QImage CoverFor(std::int64_t id) {
  CoverCache& cache = Browse().covers;
  if (const QImage* cell = cache.Find(id)) return *cell;
  QImage cell;
  if (CatalogDatabase* db = OpenDb()) {
    const std::string column = QueryThumbnail(*db, id);
    QImage source;
    if (!column.empty()) {
      // An image stored as bytes decodes directly; otherwise the column is Base64 text.
      if (!source.loadFromData(reinterpret_cast<const uchar*>(column.data()),
                               static_cast<int>(std::min<std::size_t>(column.size(), INT_MAX)))) {
        std::size_t b = column.find_first_not_of(' ');
        std::size_t e = column.find_last_not_of(' ');
        if (b != std::string::npos) source = DecodeThumbnail(column.substr(b, e - b + 1));
      }
    }
    cell = MakeCoverCell(source);
  } else {
    cell = QImage(kCellWidth, kCellHeight, QImage::Format_RGB888);
    cell.fill(QColor(240, 240, 240));
  }
  cache.Insert(id, cell);
  return cell;
}

void LoadCatalog() {
  ++ListingSerial();
  BrowseState& b = Browse();
  RemovePageCells();
  b.covers.Clear();
  b.viewCount = 0;
  const int sort = SortNumberOf(b.sortFragment.empty() ? kDefaultOrderBy : b.sortFragment);
  ListCache* cache = KeptCache(Listing::Catalog);
  if (FillFromKept(cache, ViewFilter{}, sort, b.shownBooks)) {
    // The list replaced the last one in place.
  } else if (b.shownBooks.clear(); b.waiting) {
  } else if (CatalogDatabase* db = OpenDb()) {
    for (const char* pragma : kLoadCatalogSettings) db->execute(pragma);
    // Covers are not read here: each page decodes the few it shows.
    b.shownBooks = ListCatalog(*db, b.sortFragment);
  }
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  if (CatalogDatabase* db = OpenDb()) db->execute("PRAGMA shrink_memory;");
  SyncPager();
  ListShownAt() = QDateTime::currentMSecsSinceEpoch();
}

void ShowPage() {
  ShellState& s = Shell();
  if (s.dropPending) return;
  BrowseState& b = Browse();
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  b.pageIndex = ClampPage(b.pageIndex, b.viewCount);
  if (!s.mainWindow) return;
  const BrowseControls& w = b.controls;
  ApplyPager(b.viewCount, b.pageIndex);
  // A cover with the focus hands it to the new page: the same column, on the last row when
  // the page was left upwards from the first row, on the first row when left downwards.
  int focusAt = -1;
  if (QWidget* f = QApplication::focusWidget(); f && f->property("cellIndex").isValid()) {
    const int was = f->property("cellIndex").toInt();
    const int column = was % kGridColumns;
    focusAt = was < kGridColumns ? column + kGridColumns * (kCoversPerPage / kGridColumns - 1)
              : was >= kGridColumns * (kCoversPerPage / kGridColumns - 1) ? column
                                                                          : was;
  }
  RemovePageCells();

  const QFont font = LabelFont();
  const PageSlice slice = SliceForPage(b.viewCount, b.pageIndex);
  for (int index = slice.first, i = 0; index < slice.end; ++index, ++i) {
    if (!CellFits(i, s.geometry.width)) break;
    const ListedBook& book = b.shownBooks[index];
    auto* cell = new CoverCell(w.content, book.id, i);
    const CellRect r = CoverCellRect(i);
    cell->setGeometry(r.x, r.y, r.width, r.height);
    cell->setPixmap(QPixmap::fromImage(CoverFor(book.id)));
    const QString tip = CoverTooltip(book.title, book.author, book.type);
    cell->setToolTip(tip);
    // What a screen reader says for the cover: title, author and type; the tooltip describes it.
    cell->setAccessibleName(QString::fromStdString(book.title) + ", " +
                            QString::fromStdString(book.author) + ", " +
                            QString::fromStdString(book.type).toUpper());
    cell->setAccessibleDescription(tip);
    cell->show();
    b.cells.emplace_back(cell);

    auto* label = new QLabel(QString::fromStdString(book.type).toUpper(), w.content);
    const CellRect l = TypeLabelRect(i);
    label->setGeometry(l.x, l.y, l.width, l.height);
    label->setAlignment(Qt::AlignCenter);
    label->setFrameShape(QFrame::Box);
    label->setFont(font);
    label->show();
    b.typeLabels.emplace_back(label);
  }
  if (focusAt >= 0 && !b.cells.empty())
    b.cells[std::min<std::size_t>(static_cast<std::size_t>(focusAt), b.cells.size() - 1)]->setFocus(
        Qt::OtherFocusReason);
  if (b.pageIndex % 4 == 0)
    if (CatalogDatabase* db = OpenDb()) db->execute("PRAGMA shrink_memory;");
  const bool loading = b.waiting && b.viewCount == 0;
  if (w.statusLine)
    w.statusLine->setText(loading
                              ? QString::fromUtf8(kLoadingText)
                              : QString::fromStdString(StatusLineText(b.viewCount, b.pageIndex)));
  if (w.helpText) w.helpText->setVisible(b.viewCount == 0 && !loading);
  for (const QPointer<QComboBox>& list : w.valueLists)
    if (list) list->setEnabled(b.viewCount > 0);
  RefreshMenuItems();
  ScheduleWarmPages();
}

void SyncPager() {
  BrowseState& b = Browse();
  if (!Shell().mainWindow || !b.controls.pager) return;
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  if (b.pageIndex >= b.pageCount) b.pageIndex = b.pageCount - 1;
  ApplyPager(b.viewCount, b.pageIndex);
}

void OnPagerMoved(int position) {
  BrowseState& b = Browse();
  if (b.pagerGuard) return;
  b.pagerGuard = true;
  if (position != b.pageIndex) {
    b.pageIndex = position;
    ShowPage();
  }
  b.pagerGuard = false;
}

void ShowType(int segment) {
  // The list shown is filled again in place when the kept lists answer.
  std::vector<ListedBook> books = std::move(Browse().shownBooks);
  ListCache* cache = KeptCache(Listing::Type, segment);
  ViewFilter filter;
  filter.typeCode = TypeCodeForSegment(segment);
  if (FillFromKept(cache, filter, 1, books)) {
  } else if (books.clear(); Browse().waiting) {
  } else if (CatalogDatabase* db = OpenDb()) {
    books = ListType(*db, segment);
  }
  ShowList(std::move(books));
  PostShellEvent(kPagerRefresh);
}

void ShowFacet(int segment) {
  if (!Shell().mainWindow || segment < 0 || segment > 3) return;
  for (int k = 0; k < 4; ++k)
    if (QComboBox* list = Browse().controls.valueLists[k]) list->setVisible(k == segment);
}

void FillFacetLists() {
  if (!Shell().mainWindow) return;
  BrowseState& b = Browse();
  // Asked for before the listing of a build: the listing on screen stays what it was.
  const Listing listing = b.listing;
  const int segment = b.listingSegment;
  ListCache* cache = KeptCache(listing, segment);
  const bool waiting = b.waiting;
  for (FacetKind kind : kFacetFillOrder) {
    const int k = static_cast<int>(kind);
    QComboBox* list = b.controls.valueLists[k];
    if (!list) continue;
    const std::uint64_t version = cache ? cache->facetVersion(kind) : 0;
    if (!cache || version != b.facetItemsVersion[k]) {
      std::optional<std::vector<std::string>> values;
      if (cache) values = cache->FacetValues(kind);
      const bool kept = values.has_value();
      if (!values) {
        values = std::vector<std::string>{kFacetAll};
        if (CatalogDatabase* db = OpenDb(); db && !waiting) values = ListFacetValues(*db, kind);
      }
      // The whole list as one model of plain texts: a large catalogue has tens of thousands of
      // authors or publishers, and the list's own model makes and frees an item object for
      // each.
      QStringList items;
      items.reserve(static_cast<qsizetype>(values->size()));
      for (const std::string& v : *values) items << QString::fromStdString(v);
      b.facetItems[k] = std::move(items);
      b.facetItemsVersion[k] = kept ? version : 0;
    }
    // The selection stays when its value is still listed (a list filled again once the
    // catalogue was read); a new list starts at "All". The list owns the model and frees the
    // previous one.
    const QString selected = list->currentText();
    list->setModel(new QStringListModel(b.facetItems[k], list));
    const int at = selected.isEmpty() ? 0 : list->findText(selected, Qt::MatchExactly);
    list->setCurrentIndex(at < 0 ? 0 : at);
  }
  b.waiting = waiting;
}

void ApplyView() {
  BrowseState& b = Browse();
  ViewState& view = b.view;
  if (Shell().mainWindow) {
    const BrowseControls& w = b.controls;
    if (w.typeSelector) view.typeSegment = w.typeSelector->checkedId();
    view.facetKind = -1;
    for (int k = 0; k < 4; ++k) {
      QComboBox* list = w.valueLists[k];
      if (!list) continue;
      view.facetValue[k] = list->currentText().toStdString();
      if (!list->isHidden()) view.facetKind = k;
    }
  }
  view.orderBy = b.sortFragment;
  // The list shown is filled again in place when the kept lists answer.
  std::vector<ListedBook> books = std::move(b.shownBooks);
  ListCache* cache = KeptCache(Listing::View);
  bool kept = false;
  if (cache) {
    // As the statement's text does: the type segment remembered, an empty order restored.
    ViewState probe = view;
    const ViewFilter filter = ViewFilterOf(probe);
    if (probe.orderBy.empty()) probe.orderBy = kDefaultOrderBy;
    if (const int sort = SortNumberOf(probe.orderBy)) {
      kept = FillFromKept(cache, filter, sort, books);
      if (kept) view = probe;
    }
  }
  if (kept) {
  } else if (books.clear(); b.waiting) {
  } else if (CatalogDatabase* db = OpenDb()) {
    books = ListView(*db, view);
  }
  b.sortFragment = view.orderBy;
  ShowList(std::move(books));
}

void ChooseSort(int number) {
  BrowseState& b = Browse();
  const std::string orderBy = SortOrderBy(number);
  if (orderBy.empty()) return;
  b.sortFragment = orderBy;
  if (Shell().mainWindow && b.controls.sortMenu)
    for (QAction* a : b.controls.sortMenu->actions()) a->setChecked(a->data().toInt() == number);
  b.view.sortOrder = number;
  // Written only when it differs: every build restores the order, and writing the settings
  // file costs more than the listing.
  if (Shell().preferences->ReadInteger("Sort") != number)
    Shell().preferences->WriteInteger("Sort", number);
  ApplyView();
}

void RestoreSort() { ChooseSort(SortToRestore(Shell().preferences->ReadInteger("Sort"))); }

void RunSearch(const QString& text) {
  const std::string searchText = NormaliseSearchText(text.toStdString());
  if (searchText.empty()) {
    LoadCatalog();
    ShowPage();
    return;
  }
  std::vector<ListedBook> books;
  Browse().listing = Listing::Search;
  Browse().waiting = false;
  Browse().shownFrom = {};
  if (CatalogDatabase* db = OpenDb()) {
    // Another program's changes since the last look enter the derived data first (or the
    // search reads the table until they are in).
    NoticeOutsideChanges(*db);
    books = ToListed(QuerySearch(*db, searchText));
  }
  ShowList(std::move(books));
}

namespace {

// The worker and what the window waits for from it. Main thread only (the worker's results come
// through the event queue).
struct LiveSearchState {
  std::unique_ptr<LiveSearch> worker;
  std::uint64_t wanted = 0;     // the serial of the text whose list is awaited; 0: none
  std::string text;             // that text
  std::uint64_t listing = 0;    // ListingSerial() when it was handed over
  std::uint64_t forgotten = 0;  // ForgottenSerial() then
};

LiveSearchState& Live() {
  static LiveSearchState state;
  return state;
}

// Counts the books forgotten after a deletion: a list computed before one may still hold it.
std::uint64_t& ForgottenSerial() {
  static std::uint64_t serial = 0;
  return serial;
}

// Each worker gets a number, so a result of an ended worker still in the event queue is dropped.
std::uint64_t& WorkerSerial() {
  static std::uint64_t serial = 0;
  return serial;
}

void Deliver(std::uint64_t worker, LiveSearchResult result);

LiveSearch* Worker(CatalogDatabase& db) {
  LiveSearchState& live = Live();
  if (live.worker && live.worker->path() == db.path()) return live.worker.get();
  live.worker.reset();
  if (db.path().empty() || db.path() == ":memory:") return nullptr;
  const std::uint64_t worker = ++WorkerSerial();
  // Results go through the application's event queue: the application outlives every worker
  // (each is ended before the shell is released or the catalogue closed), and a result still
  // queued from an ended worker is dropped by its number.
  QObject* receiver = qApp;
  live.worker = std::make_unique<LiveSearch>(db.path(), [worker, receiver](LiveSearchResult r) {
    QMetaObject::invokeMethod(
        receiver, [worker, r = std::move(r)]() mutable { Deliver(worker, std::move(r)); },
        Qt::QueuedConnection);
  });
  return live.worker.get();
}

void Submit(LiveSearchState& live, LiveSearch& worker, std::string text) {
  live.text = text;
  live.listing = ListingSerial();
  live.forgotten = ForgottenSerial();
  live.wanted = worker.Submit(std::move(text));
}

void Deliver(std::uint64_t worker, LiveSearchResult result) {
  LiveSearchState& live = Live();
  if (worker != WorkerSerial() || !live.worker || result.serial != live.wanted) return;
  if (Shell().shutDown) return;
  live.wanted = 0;
  // Another list replaced the one the text was typed over: that search has ended.
  if (ListingSerial() != live.listing) return;
  CatalogDatabase* db = OpenDb();
  if (!result.ok || !db) {
    // No second connection: this one answers, as before there was a worker.
    RunSearch(QString::fromStdString(live.text));
    return;
  }
  if (ForgottenSerial() != live.forgotten) {
    // A book was deleted while the worker searched: search again, so the list never holds it.
    Submit(live, *live.worker, live.text);
    return;
  }
  // The list shown is no longer one of the kept lists: the next listing fills it afresh.
  Browse().shownFrom = {};
  Browse().listing = Listing::Search;
  ShowList(ToListed(std::move(result.books)));
}

}  // namespace

void RunSearchLive(const QString& text) {
  LiveSearchState& live = Live();
  const std::string searchText = NormaliseSearchText(text.toStdString());
  if (live.worker) live.worker->CancelAll();
  live.wanted = 0;
  CatalogDatabase* db = OpenDb();
  LiveSearch* worker = searchText.empty() || !db ? nullptr : Worker(*db);
  if (!worker) {
    RunSearch(text);
    return;
  }
  // Another program's changes since the last look enter the derived data first, as before a
  // search on this connection (a few statements when the file changed; the worker's connection
  // reads the table until the derived data is ready again).
  NoticeOutsideChanges(*db);
  // The grid now waits for a search: the kept lists' arrival must not list the catalogue over it.
  Browse().listing = Listing::Search;
  Submit(live, *worker, searchText);
}

bool SearchPending() { return Live().wanted != 0; }

std::int64_t ListShownAtMs() { return ListShownAt(); }

void StopLiveSearch() {
  LiveSearchState& live = Live();
  ++WorkerSerial();
  live.wanted = 0;
  live.worker.reset();
}

std::vector<ListedBook>& ShownBooks() { return Browse().shownBooks; }
CoverCache& Covers() { return Browse().covers; }
std::size_t ShownCount() { return Browse().shownBooks.size(); }
std::int64_t ShownId(std::size_t index) { return Browse().shownBooks.at(index).id; }

void ForgetBook(std::int64_t id) {
  ++ForgottenSerial();
  Browse().shownFrom = {};
  auto& books = Browse().shownBooks;
  books.erase(
      std::remove_if(books.begin(), books.end(), [id](const ListedBook& b) { return b.id == id; }),
      books.end());
  Browse().covers.Remove(id);
}

void RemovePageCells() {
  BrowseState& b = Browse();
  for (auto& cell : b.cells) delete cell.data();
  for (auto& label : b.typeLabels) delete label.data();
  b.cells.clear();
  b.typeLabels.clear();
}

std::vector<QLabel*> PageCells() {
  std::vector<QLabel*> cells;
  for (auto& c : Browse().cells)
    if (c) cells.push_back(c);
  return cells;
}

}  // namespace quillery
