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
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "browse/paging.h"
#include "browse/search/live_search.h"
#include "browse/search/search.h"
#include "browse/sorted_lists.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/cover_reader.h"
#include "browse/ui/facet_value_model.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "imaging/base64.h"
#include "text/utf8.h"
#include "toolkit/focus_ring.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

using Listing = BrowseState::Listing;

}  // namespace

// ---- CoverCache

const QImage* CoverCache::Find(std::int64_t id) {
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // splice relinks the node without copying it or invalidating iterators, so the `use` stored in
  // the slot stays correct after the move to the front.
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return &it->second.cell;
}

// Replacing a held cell leaves the count unchanged, so only the path that adds an id needs Trim.
void CoverCache::Insert(std::int64_t id, QImage cell) {
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second.cell = std::move(cell);
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return;
  }
  // The id goes into the list first because the slot stores the iterator of that new front node.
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

// Drops entries from the back of the use list until the map fits. At capacity 300, the 301st id
// pushes out the one unused for longest. At capacity 0 even the cell just inserted goes, so
// callers of Insert cannot count on finding it again.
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

// Drawn once, on the first call, and shared afterwards. It measures and draws text, so the
// QApplication must already exist by then.
const QImage& PlaceholderCover() {
  static const QImage placeholder = [] {
    QImage img(kCellWidth, kCellHeight, QImage::Format_RGB888);
    img.fill(QColor(240, 240, 240));
    QPainter p(&img);
    p.setPen(QColor(0, 0, 0));
    // A one-pixel outline covers one pixel more than the width and height given, so one is taken
    // off to keep the right and bottom edges inside the cell.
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
  // The smaller ratio makes both sides fit and keeps the proportions. A 600 x 800 source gives
  // min(0.2, 0.225) = 0.2, so it is drawn at 120 x 160 with 10 pixels of grey above and below.
  // Small sources are enlarged: 60 x 60 becomes 120 x 120.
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

// A cover on the grid: shows its cell and carries its book's id and its place on the page. It
// takes the focus: the arrow keys move among the page's covers (Up on the first row and Down on
// the last are left to the window's page moves), Return or Space opens the editor, Delete or the
// Menu key asks to delete.
class CoverCell : public QLabel {
 public:
  CoverCell(QWidget* parent, std::int64_t id, int index) : QLabel(parent), id_(id), index_(index) {
    setProperty("bookId", static_cast<qlonglong>(id));
    setProperty("cellIndex", index);
    setProperty("coverArrived", false);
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

  // The covers beside this one on the page, by their place.
  std::vector<QWidget*> PageNeighbours() const {
    std::vector<QWidget*> cells;
    if (!parentWidget()) return cells;
    for (QWidget* w : parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      const QVariant at = w->property("cellIndex");
      if (!at.isValid()) continue;
      const auto i = static_cast<std::size_t>(at.toInt());
      if (cells.size() <= i) cells.resize(i + 1, nullptr);
      cells[i] = w;
    }
    return cells;
  }

  // A neighbour on the page for an arrow key, or -1 when the key leaves the page.
  int Neighbour(int key) const {
    const int count = static_cast<int>(PageNeighbours().size());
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
      if (QWidget* cell = PageNeighbours()[static_cast<std::size_t>(to)])
        cell->setFocus(Qt::OtherFocusReason);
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

CatalogDatabase* OpenDb(CatalogDatabase* db) { return db && db->isOpen() ? db : nullptr; }

// The connection of the shell when a queued call arrives: the one its caller had may have been
// closed meanwhile.
CatalogDatabase* ConnectionNow() { return OpenDb(Shell().db()); }

// Whether the window the grid fills is there (it registers its controls as it creates them and
// a discarded window leaves them null).
bool HasWindow(const BrowseState& b) { return b.controls.content != nullptr; }

QFont LabelFont() {
  QFont font = QApplication::font();
  font.setPointSize(12);
  return font;
}

// Decodes the covers of a page ahead of time, so the next page move finds them (without the
// covers' worker).
void WarmPage(BrowseState& b, CatalogDatabase* db, int page) {
  const auto& books = b.shownBooks;
  const int items = static_cast<int>(books.size());
  if (page < 0 || page >= PageCount(items)) return;
  const PageSlice slice = SliceForPage(items, page);
  const int known = static_cast<int>(books.Known());
  for (int i = slice.first; i < slice.end && i < known; ++i) CoverFor(b, db, books.IdAt(i));
}

void ScheduleWarmPages(BrowseState& b) {
  // After the page is on screen, one page each way; skipped when the view changed meanwhile.
  const int page = b.pageIndex;
  const std::size_t items = b.shownBooks.size();
  QTimer::singleShot(0, b.controls.content,
                     [page, items, state = &b, alive = std::weak_ptr<bool>(b.alive)] {
                       if (alive.expired() || Shell().shutDown) return;
                       BrowseState& b = *state;
                       if (b.pageIndex != page || b.shownBooks.size() != items) return;
                       if (!HasWindow(b) || b.controls.content->window()->isMinimized()) return;
                       CatalogDatabase* db = ConnectionNow();
                       WarmPage(b, db, page + 1);
                       WarmPage(b, db, page - 1);
                     });
}

// ---- The covers' worker and what the cache follows

using CoverWait = BrowseState::CoverWait;

// Beyond this many changed books waiting, every cover is forgotten instead (an import).
constexpr std::size_t kChangesKept = 4096;

// A cover on its way: a plain light cell, as a cell looks while nothing can be read.
const QImage& PendingCell() {
  static const QImage cell = [] {
    QImage img(kCellWidth, kCellHeight, QImage::Format_RGB888);
    img.fill(QColor(240, 240, 240));
    return img;
  }();
  return cell;
}

void SetCellCover(QLabel* cell, const QImage& image, bool arrived) {
  cell->setPixmap(QPixmap::fromImage(image));
  cell->setProperty("coverArrived", arrived);
}

void ForgetCover(BrowseState& b, std::int64_t id) {
  CoverWait& c = b.coverWait;
  b.covers.Remove(id);
  if (c.changedAt.size() >= kChangesKept) {
    ForgetCovers(b);
    return;
  }
  c.changedAt[id] = ++c.epoch;
}

// The rows this connection changed since the last look forget their books' covers (no
// statement: the listener noted them).
void TakeOwnChanges(BrowseState& b) {
  CoverWait& c = b.coverWait;
  std::vector<std::int64_t> ids;
  bool overflow = false;
  if (c.changes) {
    std::lock_guard<std::mutex> lock(c.changes->mutex);
    ids.swap(c.changes->ids);
    overflow = std::exchange(c.changes->overflow, false);
  }
  if (overflow) {
    ForgetCovers(b);
  } else {
    for (std::int64_t id : ids) ForgetCover(b, id);
  }
}

// Brings the cache in line with the connection before covers are shown from it: another
// connection (the catalogue reopened) forgets every cover; so does a change to `books` by
// another program (PRAGMA data_version, then the count of their changes); a row this
// connection changed forgets its book's.
void FollowCoverChanges(BrowseState& b, CatalogDatabase* db) {
  CoverWait& c = b.coverWait;
  if (!db || !db->handle()) return;
  if (c.connection != db->serial()) {
    c.connection = db->serial();
    ForgetCovers(b);
    // The worker's connection may be to another file by the same name.
    ++c.workerSerial;
    c.worker.reset();
    c.failedPath.clear();
    c.changes = std::make_shared<CoverChanges>();
    db->setCoversChangeListener([changes = c.changes](std::int64_t id) {
      std::lock_guard<std::mutex> lock(changes->mutex);
      if (changes->ids.size() >= kChangesKept)
        changes->overflow = true;
      else
        changes->ids.push_back(id);
    });
    c.dataVersion = FileDataVersion(db->handle());
    c.outside = OtherConnectionsBookChanges(db->handle());
    return;
  }
  TakeOwnChanges(b);
  const long long version = FileDataVersion(db->handle());
  if (version == c.dataVersion) return;
  c.dataVersion = version;
  const std::optional<long long> outside = OtherConnectionsBookChanges(db->handle());
  // Without the count, any other connection's commit may have changed a cover.
  if (!outside || !c.outside || *outside != *c.outside) ForgetCovers(b);
  c.outside = outside;
}

// A cover read before a change that may touch it.
bool Stale(const CoverWait& c, std::int64_t id, std::uint64_t tag) {
  if (c.clearedAt > tag) return true;
  const auto it = c.changedAt.find(id);
  return it != c.changedAt.end() && it->second > tag;
}

void OnCoverArrived(BrowseState& b, std::uint64_t worker, CoverArrival arrival);

// The worker for the connection's file; null when covers are read on this thread (no file of
// its own, or the worker could not read it).
CoverReader* CoverWorker(BrowseState& b, CatalogDatabase* db) {
  CoverWait& c = b.coverWait;
  if (!db) return nullptr;
  const std::string& path = db->path();
  if (path.empty() || path == ":memory:" || path == c.failedPath) return nullptr;
  if (c.worker && c.worker->path() == path) return c.worker.get();
  const std::uint64_t serial = ++c.workerSerial;
  // Arrivals go through the application's event queue, which outlives every worker; one still
  // queued from an ended worker is dropped by its number, and once the state is gone by `alive`.
  QObject* receiver = qApp;
  c.worker = std::make_unique<CoverReader>(
      path, [serial, receiver, state = &b, alive = std::weak_ptr<bool>(b.alive)](CoverArrival a) {
        QMetaObject::invokeMethod(
            receiver,
            [serial, state, alive, a = std::move(a)]() mutable {
              if (!alive.expired()) OnCoverArrived(*state, serial, std::move(a));
            },
            Qt::QueuedConnection);
      });
  return c.worker.get();
}

// The ids of a page's books whose covers are not held.
void AppendMissing(const BrowseState& b, int page, std::vector<std::int64_t>& ids) {
  const int items = static_cast<int>(b.shownBooks.size());
  if (page < 0 || page >= PageCount(items)) return;
  const PageSlice slice = SliceForPage(items, page);
  // Only the first page is known while it is shown before the lists are in.
  const int known = static_cast<int>(b.shownBooks.Known());
  for (int i = slice.first; i < slice.end && i < known; ++i) {
    const std::int64_t id = b.shownBooks.IdAt(i);
    if (!b.covers.Contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  }
}

// Asks the worker for the covers the page's cells wait for, then those of the page after and
// the page before: everything asked before and not read yet is no longer wanted.
void AskForPage(BrowseState& b, CoverReader& worker) {
  std::vector<std::int64_t> ids;
  for (const QPointer<QLabel>& cell : b.cells)
    if (cell && !CoverArrived(cell)) {
      const std::int64_t id = cell->property("bookId").toLongLong();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  const bool minimised = HasWindow(b) && b.controls.content->window()->isMinimized();
  if (!minimised) {
    AppendMissing(b, b.pageIndex + 1, ids);
    AppendMissing(b, b.pageIndex - 1, ids);
  }
  if (ids.empty()) {
    worker.CancelAll();
    return;
  }
  worker.Ask(std::move(ids), b.coverWait.epoch);
}

// The covers the cells wait for, read on this thread (the worker could not read the file).
void FillWaitingCells(BrowseState& b, CatalogDatabase* db) {
  for (const QPointer<QLabel>& cell : b.cells)
    if (cell && !CoverArrived(cell))
      SetCellCover(cell, CoverFor(b, db, cell->property("bookId").toLongLong()), true);
}

// One book's thumbnail column as this connection sees it; false when it has no such row.
bool ReadThumbnailHere(CatalogDatabase& db, std::int64_t id, std::string& column) {
  const bool found = db.query(ThumbnailSql(id)) && db.nextRow();
  if (found) column = db.columnText(0);
  db.finishQuery();
  return found;
}

void OnCoverArrived(BrowseState& b, std::uint64_t worker, CoverArrival arrival) {
  CoverWait& c = b.coverWait;
  if (worker != c.workerSerial || !c.worker || Shell().shutDown) return;
  CatalogDatabase* db = ConnectionNow();
  // Asked of another connection: every cover read for it was forgotten with it.
  if (!db || db->serial() != c.connection) return;
  // Only this connection's own changes are taken here, without a statement: other programs'
  // are looked for when a page is drawn, and a cover read before one is forgotten then.
  TakeOwnChanges(b);
  if (!arrival.ok) {
    // No second connection to read from: this one reads the covers, as before the worker.
    c.failedPath = c.worker->path();
    ++c.workerSerial;
    c.worker.reset();
    FillWaitingCells(b, db);
    return;
  }
  const std::int64_t id = arrival.id;
  std::vector<QLabel*> waiting;
  for (const QPointer<QLabel>& cell : b.cells)
    if (cell && !CoverArrived(cell) && cell->property("bookId").toLongLong() == id)
      waiting.push_back(cell);
  if (Stale(c, id, arrival.tag)) {
    // Read before its book changed: asked again when a cell waits for it.
    if (!waiting.empty()) AskForPage(b, *c.worker);
    return;
  }
  QImage cell = std::move(arrival.cell);
  bool keep = arrival.found;
  if (!arrival.found) {
    // The worker's connection does not see the row: this one may hold it in a batch not yet
    // committed (the import's). Shown as it stands here, and kept only once committed.
    std::string column;
    if (ReadThumbnailHere(*db, id, column)) cell = CellFromThumbnailColumn(column);
  }
  const bool minimised = HasWindow(b) && b.controls.content->window()->isMinimized();
  if (keep && !minimised) b.covers.Insert(id, cell);
  for (QLabel* label : waiting) SetCellCover(label, cell, true);
}

void ApplyPager(BrowseState& b, int items, int page) {
  QScrollBar* pager = b.controls.pager;
  if (!HasWindow(b) || !pager) return;
  const PagerState p = PagerFor(items, page);
  const bool guard = b.pagerGuard;
  b.pagerGuard = true;
  pager->setMinimum(p.minimum);
  pager->setMaximum(p.maximum);
  pager->setPageStep(p.pageStep);
  if (pager->value() != p.position) pager->setValue(p.position);
  // Only the first page is known until the whole catalogue is read: the pager waits.
  pager->setEnabled(p.enabled && !b.shownBooks.Previewing());
  b.pagerGuard = guard;
}

// A new list replaces the old one, from its first page.
void ShowList(BrowseState& b, CatalogDatabase* db, ShownBooks books) {
  ++b.listingSerial;
  b.shownBooks = std::move(books);
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  b.pageIndex = 0;
  ShowPage(b, db);
  b.listShownAtMs = QDateTime::currentMSecsSinceEpoch();
}

void OnKeptListsLoaded(BrowseState& b);

// The kept lists, up to date with the catalogue; null when the statements answer, or while
// the first load runs on a worker (then `waiting` is set for the listing asked for).
ListCache* KeptCache(BrowseState& b, CatalogDatabase* db, Listing listing, int segment = 0) {
  b.listing = listing;
  b.listingSegment = segment;
  b.waiting = false;
  db = OpenDb(db);
  if (!db) return nullptr;
  if (!b.kept || !b.kept->Serves(*db)) {
    b.kept.reset();
    // The arrival is a call queued on the application, which outlives every worker; it does
    // nothing once the state is gone.
    QObject* receiver = qApp;
    b.kept = std::make_unique<KeptLists>(
        *db, [receiver, state = &b, alive = std::weak_ptr<bool>(b.alive)] {
          QMetaObject::invokeMethod(
              receiver,
              [state, alive] {
                if (!alive.expired()) OnKeptListsLoaded(*state);
              },
              Qt::QueuedConnection);
        });
    // The list shown may hold the kept lists: it keeps the entries of the books about to change
    // as they were listed.
    b.kept->SetBeforeChange([state = &b](const std::vector<std::int64_t>* ids) {
      state->shownBooks.PinBeforeChange(ids);
    });
  }
  b.kept->TakeLoaded();
  ListCache* cache = b.kept->Current();
  if (!cache) b.waiting = b.kept->loading();
  return cache;
}

// The view's books from the kept lists into `books` (the list shown, moved out: kept as it is
// when the same listing of unchanged lists is asked again), as places in the kept lists read
// when a page is drawn; false when the statement must answer.
bool FillFromKept(BrowseState& b, const ListCache* cache, const ViewFilter& filter, int sort,
                  ShownBooks& books) {
  const BrowseState::ShownFrom was = b.shownFrom;
  b.shownFrom = {};
  if (!cache || !sort) return false;
  const BrowseState::ShownFrom now{cache->version(), filter, sort};
  if (was.version == now.version && was.filter == now.filter && was.sort == now.sort &&
      books.Lists() == cache) {
    b.shownFrom = now;
    return true;
  }
  std::vector<std::uint32_t> places;
  if (!cache->ListSlots(filter, sort, places)) return false;
  books.Keep(b.kept->Held(), std::move(places));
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
void OnKeptListsLoaded(BrowseState& b) {
  const ShellState& s = Shell();
  if (s.shutDown || !b.kept || !b.kept->TakeLoaded()) return;
  b.firstPage.reset();
  if (!HasWindow(b) || s.rebuildGuard) return;
  CatalogDatabase* db = ConnectionNow();
  FillFacetLists(b, db);
  const int page = b.shownBooks.Previewing() ? b.pageAfterFirst : b.pageIndex;
  switch (b.listing) {
    case Listing::Catalog:
      LoadCatalog(b, db);
      break;
    case Listing::View:
      ApplyView(b, db);
      break;
    case Listing::Type:
      ShowType(b, db, b.listingSegment);
      break;
    default:
      return;
  }
  b.pageIndex = page;
  ShowPage(b, db);
  SyncPager(b);
}

}  // namespace

void ForgetKeptLists(BrowseState& b) {
  b.firstPage.reset();
  b.kept.reset();
  b.facetItemsVersion = {};
}

bool ListsLoading(const BrowseState& b) { return b.waiting || (b.kept && b.kept->loading()); }

QImage CoverFor(BrowseState& b, CatalogDatabase* db, std::int64_t id) {
  CoverCache& cache = b.covers;
  if (const QImage* cell = cache.Find(id)) return *cell;
  QImage cell;
  if ((db = OpenDb(db))) {
    cell = CellFromThumbnailColumn(QueryThumbnail(*db, id));
  } else {
    cell = PendingCell();
  }
  cache.Insert(id, cell);
  return cell;
}

bool CoverArrived(const QLabel* cell) { return cell && cell->property("coverArrived").toBool(); }

void ForgetCovers(BrowseState& b) {
  CoverWait& c = b.coverWait;
  b.covers.Clear();
  c.changedAt.clear();
  c.clearedAt = ++c.epoch;
  if (c.worker) c.worker->CancelAll();
}

void StopCoverReader(BrowseState& b) {
  CoverWait& c = b.coverWait;
  ++c.workerSerial;
  c.worker.reset();
}

namespace {

void OnFirstPage(BrowseState& b, FirstPageOfOrder page);

// The first page of the whole catalogue in this order, read on a worker while the kept lists'
// first whole reading of a large catalogue runs (it takes seconds at a million books).
void AskFirstPage(BrowseState& b, CatalogDatabase* db, int sort) {
  // Read afresh each time the listing is asked for (a search ended, say): the page shown then
  // is the catalogue's as it is now.
  b.firstPage.reset();
  if (!db || !sort || !db->handle()) return;
  std::int64_t largest = 0;
  if (db->query("SELECT max(id) FROM books;") && db->nextRow()) largest = db->columnInteger64(0);
  db->finishQuery();
  if (largest < 0 || static_cast<std::size_t>(largest) < FirstPageReader::From()) return;
  QObject* receiver = qApp;
  b.firstPage = std::make_unique<FirstPageReader>(
      db->path(), sort, kCoversPerPage,
      [receiver, state = &b, alive = std::weak_ptr<bool>(b.alive)](FirstPageOfOrder page) {
        QMetaObject::invokeMethod(
            receiver,
            [state, alive, page = std::move(page)]() mutable {
              if (!alive.expired()) OnFirstPage(*state, std::move(page));
            },
            Qt::QueuedConnection);
      });
}

// Shown only while the whole catalogue is still being read for the same listing and order.
void OnFirstPage(BrowseState& b, FirstPageOfOrder page) {
  if (Shell().shutDown || !b.waiting || b.firstPageFor != b.listingSerial) return;
  if (b.listing != BrowseState::Listing::Catalog && b.listing != BrowseState::Listing::View) return;
  if (!b.shownBooks.empty() || !HasWindow(b)) return;
  const int sort = SortNumberOf(b.sortFragment.empty() ? kDefaultOrderBy : b.sortFragment);
  if (sort != page.sortNumber) return;
  ++b.listingSerial;
  b.shownBooks.Preview(std::move(page.books), page.total);
  b.pageAfterFirst = 0;
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  b.pageIndex = 0;
  ShowPage(b, ConnectionNow());
  b.listShownAtMs = QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

void LoadCatalog(BrowseState& b, CatalogDatabase* db) {
  ++b.listingSerial;
  db = OpenDb(db);
  RemovePageCells(b);
  // The covers held stay: the cache forgets those that changed when the page is drawn.
  b.viewCount = 0;
  const int sort = SortNumberOf(b.sortFragment.empty() ? kDefaultOrderBy : b.sortFragment);
  ShownBooks books = std::move(b.shownBooks);
  ListCache* cache = KeptCache(b, db, Listing::Catalog);
  if (FillFromKept(b, cache, ViewFilter{}, sort, books)) {
  } else if (books.clear(); b.waiting) {
    AskFirstPage(b, db, sort);
    b.firstPageFor = b.listingSerial;
  } else if (db) {
    for (const char* pragma : kLoadCatalogSettings) db->execute(pragma);
    // Covers are not read here: each page decodes the few it shows.
    books = ListCatalog(*db, b.sortFragment);
  }
  b.shownBooks = std::move(books);
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  if (db) db->execute("PRAGMA shrink_memory;");
  SyncPager(b);
  b.listShownAtMs = QDateTime::currentMSecsSinceEpoch();
}

void ShowPage(BrowseState& b, CatalogDatabase* db) {
  if (Shell().dropPending) return;
  db = OpenDb(db);
  FollowCoverChanges(b, db);
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  if (b.shownBooks.Previewing()) {
    // The page asked for is shown once the lists are in.
    if (b.pageIndex != 0) b.pageAfterFirst = b.pageIndex;
    b.pageIndex = 0;
  }
  b.pageIndex = ClampPage(b.pageIndex, b.viewCount);
  if (!HasWindow(b)) return;
  const BrowseControls& w = b.controls;
  ApplyPager(b, b.viewCount, b.pageIndex);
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
  RemovePageCells(b);

  const QFont font = LabelFont();
  CoverReader* worker = CoverWorker(b, db);
  const PageSlice slice = SliceForPage(b.viewCount, b.pageIndex);
  const int known = static_cast<int>(b.shownBooks.Known());
  for (int index = slice.first, i = 0; index < slice.end && index < known; ++index, ++i) {
    if (!CellFits(i, w.content->width())) break;
    const ListedBook book = b.shownBooks[index];
    auto* cell = new CoverCell(w.content, book.id, i);
    const CellRect r = CoverCellRect(i);
    cell->setGeometry(r.x, r.y, r.width, r.height);
    if (const QImage* held = b.covers.Find(book.id))
      SetCellCover(cell, *held, true);
    else if (worker)
      SetCellCover(cell, PendingCell(), false);
    else
      SetCellCover(cell, CoverFor(b, db, book.id), true);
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
  if (b.pageIndex % 4 == 0 && db) db->execute("PRAGMA shrink_memory;");
  const bool loading = b.waiting && b.viewCount == 0;
  if (w.statusLine)
    w.statusLine->setText(loading
                              ? QString::fromUtf8(kLoadingText)
                              : QString::fromStdString(StatusLineText(b.viewCount, b.pageIndex)));
  if (w.helpText) w.helpText->setVisible(b.viewCount == 0 && !loading);
  for (const QPointer<QComboBox>& list : w.valueLists)
    if (list) list->setEnabled(b.viewCount > 0);
  RefreshMenuItems();
  if (worker)
    AskForPage(b, *worker);
  else
    ScheduleWarmPages(b);
}

void SyncPager(BrowseState& b) {
  if (!HasWindow(b) || !b.controls.pager) return;
  b.viewCount = static_cast<int>(b.shownBooks.size());
  b.pageCount = PageCount(b.viewCount);
  if (b.pageIndex >= b.pageCount) b.pageIndex = b.pageCount - 1;
  ApplyPager(b, b.viewCount, b.pageIndex);
}

void OnPagerMoved(BrowseState& b, CatalogDatabase* db, int position) {
  if (b.pagerGuard) return;
  b.pagerGuard = true;
  if (position != b.pageIndex) {
    b.pageIndex = position;
    ShowPage(b, db);
  }
  b.pagerGuard = false;
}

void ShowType(BrowseState& b, CatalogDatabase* db, int segment) {
  db = OpenDb(db);
  // The list shown, kept as it is when the same listing of unchanged kept lists is asked again.
  ShownBooks books = std::move(b.shownBooks);
  ListCache* cache = KeptCache(b, db, Listing::Type, segment);
  ViewFilter filter;
  filter.typeCode = TypeCodeForSegment(segment);
  if (FillFromKept(b, cache, filter, 1, books)) {
  } else if (books.clear(); b.waiting) {
  } else if (db) {
    books = ListType(*db, segment);
  }
  ShowList(b, db, std::move(books));
  PostShellEvent(kPagerRefresh);
}

void ShowFacet(BrowseState& b, int segment) {
  if (!HasWindow(b) || segment < 0 || segment > 3) return;
  for (int k = 0; k < 4; ++k)
    if (QComboBox* list = b.controls.valueLists[k]) list->setVisible(k == segment);
}

void FillFacetLists(BrowseState& b, CatalogDatabase* db) {
  if (!HasWindow(b)) return;
  db = OpenDb(db);
  // Asked for before the listing of a build: the listing on screen stays what it was.
  const Listing listing = b.listing;
  const int segment = b.listingSegment;
  ListCache* cache = KeptCache(b, db, listing, segment);
  const bool waiting = b.waiting;
  for (FacetKind kind : kFacetFillOrder) {
    const int k = static_cast<int>(kind);
    QComboBox* list = b.controls.valueLists[k];
    if (!list) continue;
    auto* model = dynamic_cast<FacetValueModel*>(list->model());
    const std::uint64_t version = cache ? cache->facetVersion(kind) : 0;
    // The kept list shown is still the list's: the picker and its selection stay as they are.
    if (model && cache && version == b.facetItemsVersion[k] && model->values()) continue;
    FacetValueModel::Values values = cache ? cache->SharedFacetValues(kind) : nullptr;
    const bool kept = values != nullptr;
    if (!values)
      values = std::make_shared<const std::vector<std::string>>(
          db && !waiting ? ListFacetValues(*db, kind) : std::vector<std::string>{kFacetAll});
    // The selection stays when its value is still listed (a list filled again once the
    // catalogue was read); a new list starts at "All". The picker reads the shared list in
    // place, so a list of any length is shown at once.
    const QString selected = list->currentText();
    if (!model) {
      model = new FacetValueModel(list);
      // One line of text each: the popup need not measure every row.
      if (auto* rows = qobject_cast<QListView*>(list->view())) rows->setUniformItemSizes(true);
      list->setModel(model);
    }
    model->setValues(std::move(values));
    const int at = selected.isEmpty() ? 0 : model->rowOf(selected);
    list->setCurrentIndex(at < 0 ? 0 : at);
    b.facetItemsVersion[k] = kept ? version : 0;
  }
  b.waiting = waiting;
}

void ApplyView(BrowseState& b, CatalogDatabase* db) {
  db = OpenDb(db);
  ViewState& view = b.view;
  if (HasWindow(b)) {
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
  // The list shown, kept as it is when the same listing of unchanged kept lists is asked again.
  ShownBooks books = std::move(b.shownBooks);
  ListCache* cache = KeptCache(b, db, Listing::View);
  bool kept = false;
  if (cache) {
    // As the statement's text does: the type segment remembered, an empty order restored.
    ViewState probe = view;
    const ViewFilter filter = ViewFilterOf(probe);
    if (probe.orderBy.empty()) probe.orderBy = kDefaultOrderBy;
    if (const int sort = SortNumberOf(probe.orderBy)) {
      kept = FillFromKept(b, cache, filter, sort, books);
      if (kept) view = probe;
    }
  }
  bool wholeCatalogue = false;
  if (kept) {
  } else if (books.clear(); b.waiting) {
    // The whole catalogue in one of the orders (the start-up's listing): its first page is read
    // on a worker meanwhile.
    ViewState probe = view;
    wholeCatalogue = ViewFilterOf(probe) == ViewFilter{};
  } else if (db) {
    books = ListView(*db, view);
  }
  b.sortFragment = view.orderBy;
  ShowList(b, db, std::move(books));
  if (wholeCatalogue) {
    AskFirstPage(b, db, SortNumberOf(view.orderBy.empty() ? kDefaultOrderBy : view.orderBy));
    b.firstPageFor = b.listingSerial;
  }
}

void ChooseSort(BrowseState& b, CatalogDatabase* db, PreferencesStore& preferences, int number) {
  const std::string orderBy = SortOrderBy(number);
  if (orderBy.empty()) return;
  b.sortFragment = orderBy;
  if (HasWindow(b) && b.controls.sortMenu)
    for (QAction* a : b.controls.sortMenu->actions()) a->setChecked(a->data().toInt() == number);
  b.view.sortOrder = number;
  // Written only when it differs: every build restores the order, and writing the settings
  // file costs more than the listing.
  if (preferences.ReadInteger("Sort") != number) preferences.WriteInteger("Sort", number);
  ApplyView(b, db);
}

void RestoreSort(BrowseState& b, CatalogDatabase* db, PreferencesStore& preferences) {
  ChooseSort(b, db, preferences, SortToRestore(preferences.ReadInteger("Sort")));
}

void RunSearch(BrowseState& b, CatalogDatabase* db, const QString& text) {
  db = OpenDb(db);
  const std::string searchText = NormaliseSearchText(text.toStdString());
  if (searchText.empty()) {
    LoadCatalog(b, db);
    ShowPage(b, db);
    return;
  }
  std::vector<ListedBook> books;
  b.listing = Listing::Search;
  b.waiting = false;
  b.shownFrom = {};
  if (db) {
    // Another program's changes since the last look enter the derived data first (or the
    // search reads the table until they are in).
    NoticeOutsideChanges(*db);
    books = ToListed(QuerySearch(*db, searchText));
  }
  ShowList(b, db, std::move(books));
}

namespace {

using LiveSearchWait = BrowseState::LiveSearchWait;

void Deliver(BrowseState& b, std::uint64_t worker, LiveSearchResult result);

LiveSearch* Worker(BrowseState& b, CatalogDatabase& db) {
  LiveSearchWait& live = b.live;
  if (live.worker && live.worker->path() == db.path()) return live.worker.get();
  live.worker.reset();
  if (db.path().empty() || db.path() == ":memory:") return nullptr;
  const std::uint64_t worker = ++live.workerSerial;
  // Results go through the application's event queue: the application outlives every worker
  // (each is ended before the state goes or the catalogue closes), and a result still queued
  // from an ended worker is dropped by its number.
  QObject* receiver = qApp;
  live.worker = std::make_unique<LiveSearch>(
      db.path(),
      [worker, receiver, state = &b, alive = std::weak_ptr<bool>(b.alive)](LiveSearchResult r) {
        QMetaObject::invokeMethod(
            receiver,
            [worker, state, alive, r = std::move(r)]() mutable {
              if (!alive.expired()) Deliver(*state, worker, std::move(r));
            },
            Qt::QueuedConnection);
      });
  return live.worker.get();
}

void Submit(BrowseState& b, LiveSearch& worker, std::string text) {
  LiveSearchWait& live = b.live;
  live.text = text;
  live.listing = b.listingSerial;
  live.forgotten = b.forgottenSerial;
  live.wanted = worker.Submit(std::move(text));
}

void Deliver(BrowseState& b, std::uint64_t worker, LiveSearchResult result) {
  LiveSearchWait& live = b.live;
  if (worker != live.workerSerial || !live.worker || result.serial != live.wanted) return;
  if (Shell().shutDown) return;
  live.wanted = 0;
  // Another list replaced the one the text was typed over: that search has ended.
  if (b.listingSerial != live.listing) return;
  CatalogDatabase* db = ConnectionNow();
  if (!result.ok || !db) {
    // No second connection: this one answers, as before there was a worker.
    RunSearch(b, db, QString::fromStdString(live.text));
    return;
  }
  if (b.forgottenSerial != live.forgotten) {
    // A book was deleted while the worker searched: search again, so the list never holds it.
    Submit(b, *live.worker, live.text);
    return;
  }
  // The list shown is no longer one of the kept lists: the next listing fills it afresh.
  b.shownFrom = {};
  b.listing = Listing::Search;
  ShowList(b, db, ToListed(std::move(result.books)));
}

}  // namespace

void RunSearchLive(BrowseState& b, CatalogDatabase* db, const QString& text) {
  LiveSearchWait& live = b.live;
  db = OpenDb(db);
  const std::string searchText = NormaliseSearchText(text.toStdString());
  if (live.worker) live.worker->CancelAll();
  live.wanted = 0;
  LiveSearch* worker = searchText.empty() || !db ? nullptr : Worker(b, *db);
  if (!worker) {
    RunSearch(b, db, text);
    return;
  }
  // Another program's changes since the last look enter the derived data first, as before a
  // search on this connection (a few statements when the file changed; the worker's connection
  // reads the table until the derived data is ready again).
  NoticeOutsideChanges(*db);
  // The grid now waits for a search: the kept lists' arrival must not list the catalogue over it.
  b.listing = Listing::Search;
  Submit(b, *worker, searchText);
}

bool SearchPending(const BrowseState& b) { return b.live.wanted != 0; }

std::int64_t ListShownAtMs(const BrowseState& b) { return b.listShownAtMs; }

void StopLiveSearch(BrowseState& b) {
  LiveSearchWait& live = b.live;
  ++live.workerSerial;
  live.wanted = 0;
  live.worker.reset();
}

void ForgetBook(BrowseState& b, std::int64_t id) {
  ++b.forgottenSerial;
  b.shownFrom = {};
  b.shownBooks.Erase(id);
  ForgetCover(b, id);
}

void RemovePageCells(BrowseState& b) {
  for (auto& cell : b.cells) delete cell.data();
  for (auto& label : b.typeLabels) delete label.data();
  b.cells.clear();
  b.typeLabels.clear();
}

std::vector<QLabel*> PageCells(const BrowseState& b) {
  std::vector<QLabel*> cells;
  for (const auto& c : b.cells)
    if (c) cells.push_back(c);
  return cells;
}

}  // namespace quillery
