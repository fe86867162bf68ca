// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/journey_probe.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"

namespace quillery {

namespace {

QJsonObject Rect(const QRect& r) {
  return {{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}};
}

// Whether a label's text fits its frame, wrapped as the label wraps it.
bool LabelFits(const QLabel* label) {
  const QSize hint = label->sizeHint();
  if (label->wordWrap()) {
    const int needed = label->heightForWidth(label->width());
    // A wrapped label can be tall enough and still cut a long word, so the narrowest possible
    // width is tested as well.
    return needed <= label->height() && label->minimumSizeHint().width() <= label->width();
  }
  // A 380 by 20 label whose text needs 400 by 16 is too narrow, so this gives false.
  return hint.width() <= label->width() && hint.height() <= label->height();
}

QJsonObject DescribeWindow(QWidget* window) {
  QJsonObject w;
  w["title"] = window->windowTitle();
  w["class"] = QString::fromUtf8(window->metaObject()->className());
  w["frame"] = Rect(window->frameGeometry());
  w["client"] = Rect(window->geometry());
  // Positions below are relative to the window, so a click lands right wherever the window
  // manager has placed it.
  w["wid"] = QString::number(window->winId());
  w["active"] = window->isActiveWindow();
  w["modal"] = window->isModal();
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    w["text"] = box->text();
    w["informative"] = box->informativeText();
    QJsonArray buttons;
    for (QAbstractButton* b : box->buttons()) buttons.append(b->text().remove('&'));
    w["buttons"] = buttons;
    if (QPushButton* d = box->defaultButton()) w["default"] = d->text().remove('&');
    if (QCheckBox* c = box->checkBox()) w["checkbox"] = c->text();
  }
  QJsonArray labels;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(window) || label->text().isEmpty() || label->window() != window)
      continue;
    labels.append(QJsonObject{{"text", label->text()}, {"fits", LabelFits(label)}});
  }
  w["labels"] = labels;
  QJsonArray buttons;
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(window) || b->window() != window) continue;
    const QPoint at = b->mapTo(window, QPoint(b->width() / 2, b->height() / 2));
    buttons.append(QJsonObject{{"text", b->text().remove('&')},
                               {"x", at.x()},
                               {"y", at.y()},
                               {"enabled", b->isEnabled()},
                               {"tip", b->toolTip()}});
  }
  w["pushButtons"] = buttons;
  QJsonArray checks;
  for (QCheckBox* c : window->findChildren<QCheckBox*>()) {
    if (!c->isVisibleTo(window)) continue;
    const QPoint at = c->mapTo(window, QPoint(8, c->height() / 2));
    checks.append(QJsonObject{
        {"text", c->text()}, {"x", at.x()}, {"y", at.y()}, {"checked", c->isChecked()}});
  }
  w["checkBoxes"] = checks;
  if (auto* dialog = qobject_cast<QFileDialog*>(window))
    w["directory"] = dialog->directory().absolutePath();
  if (auto* menu = qobject_cast<QMenu*>(window)) {
    QJsonArray actions;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      const QPoint at = menu->actionGeometry(a).center();
      actions.append(QJsonObject{{"text", QString(a->text()).remove('&')},
                                 {"x", at.x()},
                                 {"y", at.y()},
                                 {"enabled", a->isEnabled()}});
    }
    w["actions"] = actions;
  }
  return w;
}

QJsonObject DescribeMainWindow(MainWindow* w) {
  QJsonObject m;
  const QPoint origin = w->content()->mapTo(w, QPoint(0, 0));
  m["origin"] = QJsonObject{{"x", origin.x()}, {"y", origin.y()}};
  m["frame"] = Rect(w->frameGeometry());
  // Whether the window has settled where it was placed (a move now is the user's).
  m["placed"] = w->property("placed").toBool();
  m["status"] = w->statusLine() ? w->statusLine()->text() : QString();
  m["help"] = w->helpText() && w->helpText()->isVisible();
  m["search"] = w->searchField() ? w->searchField()->text() : QString();
  // A text handed to the search worker whose list is not shown yet.
  const BrowseState& grid = Browse();
  m["searching"] = SearchPending(grid);
  m["listedAt"] = static_cast<qint64>(ListShownAtMs(grid));
  m["enabled"] = w->content()->isEnabled();
  if (QScrollBar* p = w->pager()) {
    m["pager"] = QJsonObject{{"value", p->value()}, {"maximum", p->maximum()}};
    m["pagerEnabled"] = p->isEnabled();
  }
  // The kept lists' first whole reading under way, and only the first page known meanwhile.
  m["listsLoading"] = ListsLoading(grid);
  m["firstPageOnly"] = grid.shownBooks.Previewing();
  QJsonArray cells;
  for (QLabel* cell : PageCells(grid)) {
    if (!cell->isVisible()) continue;
    // Drawn once its own cover is on it, not the plain cell of a cover on its way.
    const bool drawn = !cell->pixmap().isNull() && CoverArrived(cell);
    cells.append(QJsonObject{{"id", cell->property("bookId").toLongLong()},
                             {"tip", cell->toolTip()},
                             {"drawn", drawn},
                             {"x", cell->x()},
                             {"y", cell->y()}});
  }
  m["cells"] = cells;
  // The whole list, when it is short enough to write each time (a search's is at most 200).
  m["shownCount"] = static_cast<qint64>(grid.shownBooks.size());
  if (grid.shownBooks.size() <= 500) {
    QJsonArray ids;
    for (std::size_t i = 0; i < grid.shownBooks.size(); ++i)
      ids.append(static_cast<qint64>(grid.shownBooks.IdAt(i)));
    m["shownIds"] = ids;
  }
  QJsonObject items;
  for (int n : {kItemExportCsv, kItemExportJson, kItemBackup, kItemAnalytics, kItemClearCatalog})
    if (QAction* a = w->menuItem(n)) items[QString::number(n)] = a->isEnabled();
  m["items"] = items;
  QJsonArray menus;
  for (QAction* a : w->menuBar()->actions()) {
    const QPoint at = w->menuBar()->mapTo(w, w->menuBar()->actionGeometry(a).center());
    menus.append(
        QJsonObject{{"text", QString(a->text()).remove('&')}, {"x", at.x()}, {"y", at.y()}});
  }
  m["menus"] = menus;
  return m;
}

// The event loop's lateness, from a precise timer due every 10 ms.
class StallWatch : public QObject {
 public:
  StallWatch() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Turn(); });
    clock_.start();
    timer_.start();
  }
  QJsonObject Describe() const {
    QJsonArray recent;
    for (const auto& [at, ms] : recent_) recent.append(QJsonObject{{"at", at}, {"ms", ms}});
    return {{"maxMs", maxMs_}, {"recent", recent}};
  }

 private:
  static constexpr int kIntervalMs = 10;
  static constexpr qint64 kNotedAboveMs = 15;
  static constexpr std::size_t kKept = 400;
  void Turn() {
    const qint64 now = clock_.elapsed();
    const qint64 late = now - last_ - kIntervalMs;
    last_ = now;
    if (late > maxMs_) maxMs_ = late;
    if (late > kNotedAboveMs) {
      recent_.emplace_back(QDateTime::currentMSecsSinceEpoch(), late);
      if (recent_.size() > kKept) recent_.pop_front();
    }
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 maxMs_ = 0;
  std::deque<std::pair<qint64, qint64>> recent_;
};

// Writes the state file on a thread of its own: a file written, renamed or synced while the
// disk is busy (an import's commits) can take a second, which on this thread would count as a
// stall of the window. Each state replaces the file whole, so a reader never sees half of one;
// a state not written yet gives way to a newer one.
class StateWriter {
 public:
  explicit StateWriter(const QString& path)
      : path_(QFile::encodeName(path).toStdString()), thread_([this] { Run(); }) {}
  ~StateWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void Hand(QByteArray bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = std::move(bytes);
      fresh_ = true;
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    const std::string temporary = path_ + ".new";
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return fresh_ || ending_; });
      if (!fresh_) return;  // ending, everything handed written
      const QByteArray bytes = std::move(pending_);
      fresh_ = false;
      lock.unlock();
      if (std::FILE* f = std::fopen(temporary.c_str(), "wb")) {
        const bool written =
            std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f) ==
            static_cast<std::size_t>(bytes.size());
        if (std::fclose(f) == 0 && written) std::rename(temporary.c_str(), path_.c_str());
      }
      lock.lock();
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  QByteArray pending_;
  bool fresh_ = false;
  bool ending_ = false;
  std::thread thread_;
};

class Probe : public QObject {
 public:
  explicit Probe(QString path) : path_(std::move(path)) {
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] { Write(); });
    timer_.start();
  }

 private:
  void Write() {
    QJsonObject root;
    QJsonArray windows;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) windows.append(DescribeWindow(w));
    root["windows"] = windows;
    // Where the keyboard is: the widget with the focus, by its class, name and text.
    if (QWidget* f = QApplication::focusWidget()) {
      QJsonObject focus{{"class", QString::fromUtf8(f->metaObject()->className())},
                        {"name", f->accessibleName()},
                        {"window", f->window()->windowTitle()},
                        {"windowClass", QString::fromUtf8(f->window()->metaObject()->className())}};
      if (auto* b = qobject_cast<QAbstractButton*>(f)) focus["text"] = b->text().remove('&');
      // Tab walks a date's sections before it leaves the field.
      if (auto* d = qobject_cast<QDateTimeEdit*>(f)) focus["section"] = d->currentSectionIndex();
      if (f->property("cellIndex").isValid()) focus["cell"] = f->property("cellIndex").toInt();
      if (f->property("bookId").isValid()) focus["bookId"] = f->property("bookId").toLongLong();
      root["focus"] = focus;
    }
    if (QWidget* popup = QApplication::activePopupWidget())
      root["popup"] = QString::fromUtf8(popup->metaObject()->className());
    // The busy cursor of a write waiting for another program.
    const QCursor* cursor = QApplication::overrideCursor();
    root["busy"] = cursor && cursor->shape() == Qt::WaitCursor;
    root["stall"] = stalls_.Describe();
    if (MainWindow* w = TheMainWindow(); w && w->isVisible()) root["main"] = DescribeMainWindow(w);
    QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (bytes == last_) return;
    last_ = bytes;
    writer_.Hand(std::move(bytes));
  }

  QString path_;
  StallWatch stalls_;
  QTimer timer_;
  QByteArray last_;
  StateWriter writer_{path_};
};

}  // namespace

void StartJourneyProbe() {
  const QByteArray path = qgetenv("QUILLERY_JOURNEY_STATE");
  // An unset and an empty variable both leave the probe off.
  if (path.isEmpty()) return;
  // Owned by the application object, so it ends with the event loop's last turn.
  auto* probe = new Probe(QString::fromLocal8Bit(path));
  probe->setParent(qApp);
}

}  // namespace quillery
