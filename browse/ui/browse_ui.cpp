#include "browse/ui/browse_ui.h"

#include <QApplication>
#include <QButtonGroup>
#include <QByteArray>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "app/main_window.h"
#include "app/shell_actions.h"
#include "app/shell_state.h"
#include "browse/paging.h"
#include "browse/search/search.h"
#include "browse/ui/browse_state.h"
#include "catalog/catalog_database.h"
#include "text/utf8.h"

namespace quillery {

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
  QByteArray::FromBase64Result r = QByteArray::fromBase64Encoding(
      QByteArray::fromRawData(clean.data(), static_cast<qsizetype>(clean.size())),
      QByteArray::AbortOnBase64DecodingErrors);
  if (!r || r.decoded.isEmpty()) return QImage();
  QImage image;
  if (!image.loadFromData(r.decoded)) return QImage();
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

QString CoverTooltip(const std::string& title, const std::string& author,
                     const std::string& type) {
  // Cut in UTF-16 units, as the tooltip counts, but never through a surrogate pair.
  const std::string_view shown = CutToUtf16Units(title, 140);
  QString tip = QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
  if (shown.size() < title.size()) tip += "...";
  if (type != "cbz") tip += "\nby " + QString::fromStdString(author);
  return tip;
}

namespace {

// A cover on the grid: shows its cell and carries its book's id.
class CoverCell : public QLabel {
 public:
  CoverCell(QWidget* parent, std::int64_t id) : QLabel(parent), id_(id) {
    setProperty("bookId", static_cast<qlonglong>(id));
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // A Control-click (Meta in Qt's terms) counts as a right click.
    const bool right = event->button() == Qt::RightButton ||
                       (event->button() == Qt::LeftButton &&
                        (event->modifiers() & Qt::MetaModifier));
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
      OnCoverClicked(id_, right);
    event->accept();
  }

 private:
  std::int64_t id_;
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
  ShellState& s = Shell();
  const auto& books = s.browse->shownBooks;
  const int items = static_cast<int>(books.size());
  if (page < 0 || page >= PageCount(items)) return;
  const PageSlice slice = SliceForPage(items, page);
  for (int i = slice.first; i < slice.end; ++i) CoverFor(books[i].id);
}

void ScheduleWarmPages() {
  // After the page is on screen, one page each way; skipped when the view changed meanwhile.
  const int page = Shell().pageIndex;
  const std::size_t items = Shell().browse->shownBooks.size();
  QTimer::singleShot(0, Shell().dispatcher, [page, items] {
    ShellState& s = Shell();
    if (s.shutDown || s.pageIndex != page || s.browse->shownBooks.size() != items) return;
    if (!s.mainWindow || s.mainWindow->isMinimized()) return;
    WarmPage(page + 1);
    WarmPage(page - 1);
  });
}

void ApplyPager(int items, int page) {
  MainWindow* w = Shell().mainWindow;
  if (!w || !w->pager()) return;
  const PagerState p = PagerFor(items, page);
  BrowseState& b = *Shell().browse;
  const bool guard = b.pagerGuard;
  b.pagerGuard = true;
  QScrollBar* pager = w->pager();
  pager->setMinimum(p.minimum);
  pager->setMaximum(p.maximum);
  pager->setPageStep(p.pageStep);
  if (pager->value() != p.position) pager->setValue(p.position);
  pager->setEnabled(p.enabled);
  b.pagerGuard = guard;
}

// A new list replaces the old one, from its first page.
void ShowList(std::vector<BookEntry> books) {
  ShellState& s = Shell();
  s.browse->shownBooks = std::move(books);
  s.viewCount = static_cast<int>(s.browse->shownBooks.size());
  s.pageCount = PageCount(s.viewCount);
  s.pageIndex = 0;
  ShowPage();
}

}  // namespace

QImage CoverFor(std::int64_t id) {
  CoverCache& cache = Shell().browse->covers;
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
  ShellState& s = Shell();
  RemovePageCells();
  s.browse->shownBooks.clear();
  s.browse->covers.Clear();
  s.viewCount = 0;
  if (CatalogDatabase* db = OpenDb()) {
    for (const char* pragma : kLoadCatalogSettings) db->execute(pragma);
    // Covers are not read here: each page decodes the few it shows.
    s.browse->shownBooks = QueryCatalog(*db, s.sortFragment);
  }
  s.viewCount = static_cast<int>(s.browse->shownBooks.size());
  s.pageCount = PageCount(s.viewCount);
  if (CatalogDatabase* db = OpenDb()) db->execute("PRAGMA shrink_memory;");
  SyncPager();
}

void ShowPage() {
  ShellState& s = Shell();
  if (s.dropPending) return;
  BrowseState& b = *s.browse;
  s.viewCount = static_cast<int>(b.shownBooks.size());
  s.pageCount = PageCount(s.viewCount);
  s.pageIndex = ClampPage(s.pageIndex, s.viewCount);
  MainWindow* w = s.mainWindow;
  if (!w) return;
  ApplyPager(s.viewCount, s.pageIndex);
  RemovePageCells();

  const QFont font = LabelFont();
  const PageSlice slice = SliceForPage(s.viewCount, s.pageIndex);
  for (int index = slice.first, i = 0; index < slice.end; ++index, ++i) {
    if (!CellFits(i, s.geometry.width)) break;
    const BookEntry& book = b.shownBooks[index];
    auto* cell = new CoverCell(w->content(), book.id);
    const CellRect r = CoverCellRect(i);
    cell->setGeometry(r.x, r.y, r.width, r.height);
    cell->setPixmap(QPixmap::fromImage(CoverFor(book.id)));
    cell->setToolTip(CoverTooltip(book.title, book.author, book.type));
    cell->show();
    b.cells.emplace_back(cell);

    auto* label = new QLabel(QString::fromStdString(book.type).toUpper(), w->content());
    const CellRect l = TypeLabelRect(i);
    label->setGeometry(l.x, l.y, l.width, l.height);
    label->setAlignment(Qt::AlignCenter);
    label->setFrameShape(QFrame::Box);
    label->setFont(font);
    label->show();
    b.typeLabels.emplace_back(label);
  }
  if (s.pageIndex % 4 == 0)
    if (CatalogDatabase* db = OpenDb()) db->execute("PRAGMA shrink_memory;");
  if (w->statusLine())
    w->statusLine()->setText(QString::fromStdString(StatusLineText(s.viewCount, s.pageIndex)));
  if (w->helpText()) w->helpText()->setVisible(s.viewCount == 0);
  for (int k = 0; k < 4; ++k)
    if (QComboBox* list = w->valueList(k)) list->setEnabled(s.viewCount > 0);
  UpdateCatalogMenuItems();
  ScheduleWarmPages();
}

void SyncPager() {
  ShellState& s = Shell();
  MainWindow* w = s.mainWindow;
  if (!w || !w->pager()) return;
  s.viewCount = static_cast<int>(s.browse->shownBooks.size());
  s.pageCount = PageCount(s.viewCount);
  if (s.pageIndex >= s.pageCount) s.pageIndex = s.pageCount - 1;
  ApplyPager(s.viewCount, s.pageIndex);
}

void OnPagerMoved(int position) {
  ShellState& s = Shell();
  BrowseState& b = *s.browse;
  if (b.pagerGuard) return;
  b.pagerGuard = true;
  if (position != s.pageIndex) {
    s.pageIndex = position;
    ShowPage();
  }
  b.pagerGuard = false;
}

void ShowType(int segment) {
  std::vector<BookEntry> books;
  if (CatalogDatabase* db = OpenDb()) books = QueryShowType(*db, segment);
  ShowList(std::move(books));
  PostShellEvent(kPagerRefresh);
}

void ShowFacet(int segment) {
  MainWindow* w = Shell().mainWindow;
  if (!w || segment < 0 || segment > 3) return;
  for (int k = 0; k < 4; ++k) w->valueList(k)->setVisible(k == segment);
}

void FillFacetLists() {
  MainWindow* w = Shell().mainWindow;
  if (!w) return;
  for (FacetKind kind : kFacetFillOrder) {
    QComboBox* list = w->valueList(static_cast<int>(kind));
    list->clear();
    std::vector<std::string> values{kFacetAll};
    if (CatalogDatabase* db = OpenDb()) values = QueryFacetValues(*db, kind);
    // One insertion for the whole list: item by item costs a model update each, which adds
    // up for the thousands of authors of a large catalogue.
    QStringList items;
    items.reserve(static_cast<qsizetype>(values.size()));
    for (const std::string& v : values) items << QString::fromStdString(v);
    list->addItems(items);
    list->setCurrentIndex(0);
  }
}

void ApplyView() {
  ShellState& s = Shell();
  MainWindow* w = s.mainWindow;
  ViewState& view = s.browse->view;
  if (w) {
    view.typeSegment = w->typeSelector()->checkedId();
    view.facetKind = -1;
    for (int k = 0; k < 4; ++k) {
      QComboBox* list = w->valueList(k);
      view.facetValue[k] = list->currentText().toStdString();
      if (!list->isHidden()) view.facetKind = k;
    }
  }
  view.orderBy = s.sortFragment;
  std::vector<BookEntry> books;
  if (CatalogDatabase* db = OpenDb()) books = QueryApplyView(*db, view);
  s.sortFragment = view.orderBy;
  ShowList(std::move(books));
}

void ChooseSort(int number) {
  ShellState& s = Shell();
  const std::string orderBy = SortOrderBy(number);
  if (orderBy.empty()) return;
  s.sortFragment = orderBy;
  if (MainWindow* w = s.mainWindow)
    for (QAction* a : w->sortMenu()->actions()) a->setChecked(a->data().toInt() == number);
  s.browse->view.sortOrder = number;
  s.preferences->WriteInteger("Sort", number);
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
  std::vector<BookEntry> books;
  if (CatalogDatabase* db = OpenDb()) books = QuerySearch(*db, searchText);
  ShowList(std::move(books));
}

std::vector<BookEntry>& ShownBooks() { return Shell().browse->shownBooks; }
CoverCache& Covers() { return Shell().browse->covers; }
std::size_t ShownCount() { return Shell().browse->shownBooks.size(); }
std::int64_t ShownId(std::size_t index) { return Shell().browse->shownBooks.at(index).id; }

void ForgetBook(std::int64_t id) {
  auto& books = Shell().browse->shownBooks;
  books.erase(std::remove_if(books.begin(), books.end(),
                             [id](const BookEntry& b) { return b.id == id; }),
              books.end());
  Shell().browse->covers.Remove(id);
}

void RemovePageCells() {
  BrowseState& b = *Shell().browse;
  for (auto& cell : b.cells) delete cell.data();
  for (auto& label : b.typeLabels) delete label.data();
  b.cells.clear();
  b.typeLabels.clear();
}

std::vector<QLabel*> PageCells() {
  std::vector<QLabel*> cells;
  for (auto& c : Shell().browse->cells)
    if (c) cells.push_back(c);
  return cells;
}

}  // namespace quillery
