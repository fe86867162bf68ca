#include "browse/ui/browse_ui.h"

#include <QByteArray>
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
#include "browse/ui/browse_state.h"
#include "catalog/catalog_database.h"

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
  QString t = QString::fromStdString(title);
  QString tip = t.size() > 140 ? t.left(140) + "..." : t;
  if (type != "cbz") tip += "\nby " + QString::fromStdString(author);
  return tip;
}

QString StatusText(int itemCount, int page, int pageCount) {
  if (itemCount <= 0) return kNoItemsFound;
  return QString("%1 item(s) found \u2022 Viewing page %2 / %3")
      .arg(itemCount)
      .arg(page + 1)
      .arg(pageCount);
}

int PageCountFor(int itemCount) { return itemCount < 1 ? 1 : (itemCount + 14) / 15; }

// ---- Listings (placeholders until the shared view queries land)

void LoadCatalog() {
  ShellState& s = Shell();
  s.browse->shownIds.clear();
  s.viewCount = 0;
  s.pageCount = 1;
  SyncPager();
}

void ShowPage() {
  ShellState& s = Shell();
  if (s.dropPending) return;
  MainWindow* w = s.mainWindow;
  s.viewCount = static_cast<int>(ShownCount());
  s.pageCount = PageCountFor(s.viewCount);
  if (s.pageIndex >= s.pageCount) s.pageIndex = s.pageCount - 1;
  if (s.pageIndex < 0) s.pageIndex = 0;
  if (!w) return;
  if (w->statusLine()) w->statusLine()->setText(StatusText(s.viewCount, s.pageIndex, s.pageCount));
  if (w->helpText()) w->helpText()->setVisible(s.viewCount == 0);
  for (int k = 0; k < 4; ++k)
    if (QComboBox* list = w->valueList(k)) list->setEnabled(s.viewCount > 0);
  UpdateCatalogMenuItems();
}

void SyncPager() {
  ShellState& s = Shell();
  MainWindow* w = s.mainWindow;
  if (!w || !w->pager()) return;
  s.viewCount = static_cast<int>(ShownCount());
  s.pageCount = PageCountFor(s.viewCount);
  if (s.pageIndex >= s.pageCount) s.pageIndex = s.pageCount - 1;
  BrowseState& b = *s.browse;
  b.pagerGuard = true;
  QScrollBar* pager = w->pager();
  pager->setMinimum(0);
  if (s.viewCount < 16) {
    pager->setMaximum(0);
    pager->setPageStep(1);
    pager->setValue(0);
    pager->setEnabled(false);
  } else {
    pager->setMaximum(s.pageCount - 1);
    pager->setPageStep(1);
    pager->setValue(s.pageIndex);
    pager->setEnabled(true);
  }
  b.pagerGuard = false;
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

void ShowType(int) {}
void ShowFacet(int segment) {
  MainWindow* w = Shell().mainWindow;
  if (!w || segment < 0 || segment > 3) return;
  for (int k = 0; k < 4; ++k) w->valueList(k)->setVisible(k == segment);
}
void FillFacetLists() {
  MainWindow* w = Shell().mainWindow;
  if (!w) return;
  for (int k = 0; k < 4; ++k) {
    w->valueList(k)->clear();
    w->valueList(k)->addItem("All");
    w->valueList(k)->setCurrentIndex(0);
  }
}
void ApplyView() { ShowPage(); }
void ChooseSort(int number) {
  ShellState& s = Shell();
  s.browse->sortOrder = number;
  if (MainWindow* w = s.mainWindow)
    for (QAction* a : w->sortMenu()->actions()) a->setChecked(a->data().toInt() == number);
  s.preferences->WriteInteger("Sort", number);
  ApplyView();
}
void RestoreSort() {
  const int stored = Shell().preferences->ReadInteger("Sort");
  ChooseSort(stored >= 1 && stored <= 6 ? stored : 1);
}
void RunSearch(const QString&) {}

std::size_t ShownCount() { return Shell().browse->shownIds.size(); }
std::int64_t ShownId(std::size_t index) { return Shell().browse->shownIds.at(index); }
void ForgetBook(std::int64_t id) {
  auto& ids = Shell().browse->shownIds;
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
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
