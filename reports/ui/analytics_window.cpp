// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/ui/analytics_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <deque>

#include "catalog/catalog_database.h"
#include "reports/catalog_analytics.h"
#include "reports/ui/report_job.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

// While the analytics window is open, the app's own events wait and the main window cannot be
// closed; the events are delivered in their order once the window has closed.
class HoldShellEvents : public QObject {
 public:
  explicit HoldShellEvents(QObject* mainWindow) : mainWindow_(mainWindow) {
    qApp->installEventFilter(this);
  }
  ~HoldShellEvents() override { qApp->removeEventFilter(this); }

  void Release() {
    qApp->removeEventFilter(this);
    for (const auto& e : held_) PostShellEvent(e.code, e.type, e.data);
    held_.clear();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == ShellEvent::EventType()) {
      const auto* e = static_cast<ShellEvent*>(event);
      held_.push_back({e->code(), e->typeField(), e->dataField()});
      return true;
    }
    if (event->type() == QEvent::Close && watched == mainWindow_) {
      event->ignore();
      return true;
    }
    return false;
  }

 private:
  struct Held {
    int code;
    std::int64_t type;
    std::int64_t data;
  };
  QObject* mainWindow_;
  std::deque<Held> held_;
};

// Escape and the window manager's close leave as "Close" does, through the same accept.
class AnalyticsWindow : public QDialog {
 public:
  using QDialog::QDialog;
  void reject() override { accept(); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (result() == QDialog::Accepted) return;
    event->ignore();
    accept();
  }
};

QTreeWidget* MakeList(QWidget* tab, const AnalyticsTabLayout& layout,
                      const std::vector<AnalyticsRow>& rows) {
  auto* list = new QTreeWidget(tab);
  list->setGeometry(10, 10, 580, 340);
  list->setColumnCount(3);
  QStringList titles;
  for (int c = 0; c < 3; ++c) titles << QString::fromUtf8(layout.columns[c].title);
  list->setHeaderLabels(titles);
  for (int c = 0; c < 3; ++c) list->setColumnWidth(c, layout.columns[c].width);
  list->setRootIsDecorated(false);
  list->setAlternatingRowColors(true);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  // Reached with Tab, so the arrow keys scroll a long list; named after its tab.
  list->setFocusPolicy(Qt::StrongFocus);
  list->setAccessibleName(QString::fromUtf8(layout.label));
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setUniformRowHeights(true);
  for (const AnalyticsRow& row : rows) {
    auto* item = new QTreeWidgetItem(list);
    for (int c = 0; c < 3; ++c) {
      item->setText(c, QString::fromUtf8(row[c].data(), static_cast<qsizetype>(row[c].size())));
    }
    item->setSizeHint(0, QSize(layout.columns[0].width, 28));
  }
  return list;
}

}  // namespace

void ShowAnalytics(CatalogDatabase* db) {
  ShellState& s = Shell();
  BringToFront();
  // The statistics read every book: on a thread of their own, the window answering meanwhile.
  std::vector<std::vector<AnalyticsRow>> tabs(kAnalyticsTabs.size());
  if (db && db->isOpen()) {
    JobProgress progress;
    const JobWindowText text{"Reading Analytics", "Reading the catalogue...",
                             "Read %1 of %2 tables"};
    if (!RunReportJob(text, progress, [&] { tabs = LoadAllAnalyticsRows(*db, &progress); })) return;
  }
  QPointer<QMainWindow> main = s.mainWindow;
  auto* window = new AnalyticsWindow(main);
  window->setObjectName("AnalyticsWindow");
  window->setWindowTitle("Quillery Analytics");
  // A title bar without close or minimise buttons, above the app's other windows.
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowStaysOnTopHint);
  window->setFixedSize(640, 460);
  // Modal: the main window takes no input while this one is open. (Disabling the main window
  // outright would disable this child window and its "Close" with it.)
  window->setWindowModality(Qt::ApplicationModal);
  if (main) window->move(main->geometry().center() - QPoint(320, 230));

  auto* panel = new QTabWidget(window);
  panel->setGeometry(10, 10, 620, 410);
  panel->setAccessibleName("Analytics");
  panel->tabBar()->setAccessibleName("Reports");
  for (std::size_t i = 0; i < kAnalyticsTabs.size(); ++i) {
    const AnalyticsTabLayout& layout = AnalyticsTabInfo(kAnalyticsTabs[i]);
    auto* page = new QWidget;
    page->setObjectName(QString::fromUtf8(layout.label));
    panel->addTab(page, QString::fromUtf8(layout.label));
    MakeList(page, layout, tabs[i]);
  }
  auto* close = new QPushButton("Close", window);
  close->setGeometry(640 - 100, 424, 80, 25);
  close->setDefault(true);
  QObject::connect(close, &QPushButton::clicked, window, &QDialog::accept);

  HoldShellEvents hold(main);
  window->exec();
  delete window;
  // The main window is built anew, so it shows the catalogue as it now stands.
  RequestMainWindowRebuild();
  hold.Release();
}

}  // namespace quillery
