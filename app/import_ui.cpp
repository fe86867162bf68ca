// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/import_ui.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <utility>

#include "app/book_files_ui.h"
#include "app/build_window.h"
#include "app/import_session.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "browse/paging.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"

namespace quillery {

void OnFilesDropped(const QStringList& paths) {
  ShellState& s = Shell();
  if (paths.isEmpty() || s.dropPending || s.shutDown) return;
  s.dropPending = true;
  // The batch is one path per line: a name holding a line feed would turn into two other
  // paths, so it is kept aside and named as not imported.
  QStringList listed;
  std::vector<std::string>& aside = Import().pendingLineFeedNames;
  aside.clear();
  for (const QString& p : paths) {
    if (p.contains('\n')) {
      aside.push_back(p.toStdString());
    } else {
      listed << p;
    }
  }
  s.pendingBatch = listed.join('\n').toStdString();
  PostShellEvent(kImportRequested);
}

std::string NotStoredText(const std::vector<PassedOver>& files, std::int64_t count,
                          std::size_t listed) {
  std::string text = std::to_string(count) + " file(s) could not be imported:\n";
  std::int64_t shown = 0;
  for (const PassedOver& f : files) {
    if (static_cast<std::size_t>(shown) >= listed) break;
    text += OneLinePath(f.path) + ": " + f.reason + "\n";
    ++shown;
  }
  if (count > shown) text += "and " + std::to_string(count - shown) + " more\n";
  return text;
}

std::string NothingNewText(std::int64_t alreadyHeld) {
  if (alreadyHeld == 0)
    return "Nothing new in the folders you added books from: they hold no book files.\n";
  return "Nothing new in the folders you added books from: all " + std::to_string(alreadyHeld) +
         " book file(s) there are already in the catalogue.\n";
}

bool ImportRunning() { return ImportWorkerAlive(Import().state); }

void ShowImportInProgress() {
  BringToFront();
  Shell().messages->ShowMessage("Import in progress",
                                "Please wait until the current import finishes.",
                                MessageKind::Information);
}

void AddBooksFromDialog(bool folder) {
  ShellState& s = Shell();
  if (ImportRunning()) {
    ShowImportInProgress();
    return;
  }
  QStringList paths;
  if (folder) {
    const std::string chosen = s.fileDialogs->OpenFolder("Add Folder");
    if (!chosen.empty()) paths << QString::fromStdString(chosen);
  } else {
    // Each type once; the dialog matches names in any letter case.
    for (const std::string& p : s.fileDialogs->OpenFiles(
             "Add Books",
             "Books|*.epub;*.mobi;*.azw3;*.pdf;*.cbz|EPUB|*.epub|MOBI|*.mobi|AZW3|*.azw3|"
             "PDF|*.pdf|CBZ|*.cbz"))
      paths << QString::fromStdString(p);
  }
  // The dialog ran its own loop: a batch may have started meanwhile (a drop, say).
  if (ImportRunning()) {
    ShowImportInProgress();
    return;
  }
  OnFilesDropped(paths);
}

namespace {

// The window manager places a new window as it likes, and the main window may still be on its
// way to its place when this one opens (started from the command line) or be moved while it
// shows: it is centred over the main window whenever either of them moves.
class KeepCentredOver : public QObject {
 public:
  KeepCentredOver(QWidget* window, QWidget* over) : QObject(window), window_(window), over_(over) {
    window->installEventFilter(this);
    over->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    const QEvent::Type t = event->type();
    if ((t == QEvent::Expose || t == QEvent::Show || t == QEvent::Move) && over_ &&
        window_->isVisible()) {
      const QRect mine = window_->frameGeometry();
      const QPoint at =
          over_->frameGeometry().center() - QPoint(mine.width() / 2, mine.height() / 2);
      if (mine.topLeft() != at) window_->move(at);
    }
    return false;
  }

 private:
  QWidget* window_;
  QPointer<QWidget> over_;
};

// The progress window has a title and no close, minimise or zoom control. Window managers
// honour a request for a title bar without a close button unevenly (openbox keeps the button),
// so the window asks for no frame at all and draws its title itself, above its 420 x 150.
// However it is closed all the same (Alt+F4, Escape), that stops the batch as Stop does; the
// window goes when the batch has ended.
class ProgressWindow : public QDialog {
 public:
  explicit ProgressWindow(QWidget* parent)
      : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (closing_ || Shell().shutDown || !ImportRunning()) return QDialog::closeEvent(event);
    event->ignore();
    RequestImportStop();
  }
  void reject() override {
    if (closing_ || Shell().shutDown || !ImportRunning()) return QDialog::reject();
    RequestImportStop();
  }

 public:
  // Closing when the batch has ended.
  void CloseForGood() {
    closing_ = true;
    close();
  }

 private:
  bool closing_ = false;
};

inline constexpr int kProgressTitleHeight = 24;

void OpenProgressWindow(std::int64_t total) {
  ImportSession& session = Import();
  MainWindow* main = TheMainWindow();
  auto* window = new ProgressWindow(main);
  window->setWindowTitle("Importing Books");
  window->setFixedSize(420, 150 + kProgressTitleHeight);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* title = new QLabel("Importing Books", window);
  title->setGeometry(0, 0, 420, kProgressTitleHeight);
  title->setAlignment(Qt::AlignCenter);
  title->setAutoFillBackground(true);
  title->setBackgroundRole(QPalette::Mid);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  // The window's own area, where the frames are measured.
  auto* body = new QFrame(window);
  body->setGeometry(0, kProgressTitleHeight, 420, 150);
  window->setStyleSheet("ProgressWindow { border: 1px solid palette(dark); }");
  auto* heading = new QLabel(QString("Processing %1 file(s)...").arg(total), body);
  heading->setGeometry(20, 20, 380, 20);
  auto* bar = new QProgressBar(body);
  bar->setGeometry(20, 50, 380, 20);
  bar->setRange(0, static_cast<int>(std::min<std::int64_t>(total, INT_MAX)));
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setAccessibleName("Import progress");
  // Between the bar and the status line, clear of both.
  auto* stop = new QPushButton("Stop", body);
  stop->setGeometry(320, 80, 80, 30);
  stop->setToolTip("Stop after the book being read; the books stored so far stay");
  QObject::connect(stop, &QPushButton::clicked, window, [] { RequestImportStop(); });
  auto* status = new QLabel("Starting Import...", body);
  status->setGeometry(20, 120, 380, 20);
  status->setAlignment(Qt::AlignCenter);
  if (main) {
    const QRect frame = main->frameGeometry();
    window->move(frame.center() - QPoint(window->width() / 2, window->height() / 2));
    new KeepCentredOver(window, main);
  }
  session.window = window;
  session.heading = heading;
  session.bar = bar;
  session.status = status;
  session.stop = stop;
  session.headingText = heading->text();
  session.statusText = status->text();
  window->show();
  window->raise();
}

}  // namespace

void StartPendingImport() {
  ShellState& s = Shell();
  ImportSession& session = Import();
  {
    std::lock_guard<std::recursive_mutex> lock(s.importLock);
    std::string batch = std::move(s.pendingBatch);
    s.pendingBatch.clear();
    std::vector<std::string> aside = std::move(session.pendingLineFeedNames);
    session.pendingLineFeedNames.clear();
    const bool rescan = std::exchange(session.rescanPending, false);
    if (ImportWorkerAlive(session.state)) {
      ShowImportInProgress();
    } else if (BookFileCheckRunning()) {
      // The check may be relinking records: the batch is refused, as a second batch is while
      // an import runs.
      ShowCheckInProgress();
    } else if (CatalogDatabase* db = s.db();
               db && db->isOpen() && (!batch.empty() || !aside.empty())) {
      ImportList list;
      if (!batch.empty()) list.paths = BatchLines(batch);
      for (std::string& name : aside) {
        list.passedOver.push_back({std::move(name), "not imported: the name holds a line feed"});
      }
      BringToFront();
      session.userStopped = false;
      session.rescan = rescan;
      OpenProgressWindow(static_cast<std::int64_t>(list.paths.size()));
      // The controls are covered while the batch runs; the menus stay usable.
      if (MainWindow* w = TheMainWindow()) w->content()->setEnabled(false);
      StartImportWorker(session.state, *db, std::move(list), s.importLock, session.reporter);
    }
  }
  s.dropPending = false;
}

void OnImportProgress(std::int64_t total, std::int64_t done) {
  ImportSession& session = Import();
  if (!session.bar) return;
  if (done == 0) {
    // The folders of the batch were walked: the total is the books found.
    session.bar->setRange(0, static_cast<int>(std::min<std::int64_t>(total, INT_MAX)));
    session.headingText = QString("Processing %1 file(s)...").arg(total);
    if (session.heading) session.heading->setText(session.headingText);
    return;
  }
  session.bar->setValue(static_cast<int>(std::min<std::int64_t>(done, INT_MAX)));
  session.statusText = QString("Imported %1 of %2 Books").arg(done).arg(total);
  if (session.status) session.status->setText(session.statusText);
}

void OnImportFinished() {
  ShellState& s = Shell();
  ImportSession& session = Import();
  if (session.window) {
    if (auto* progress = dynamic_cast<ProgressWindow*>(session.window.data()))
      progress->CloseForGood();
    else
      session.window->close();
    session.window->deleteLater();
  }
  // The rebuilt window lists the catalogue as it now stands and shows its first page; one
  // build does it, as the rebuild draws its own first page.
  RebuildMainWindow();
  if (CatalogDatabase* db = s.db(); db && db->isOpen()) {
    db->execute("PRAGMA optimize;");
    db->execute("PRAGMA mmap_size = 0;");
  }
  s.sounds->PlayNotice();
  // The files the batch left out, each with its reason; the worker has filled the list and
  // touches it no more once it has posted the end of the batch.
  // After a Stop the files the batch did not reach are as the user asked, not a failure.
  std::vector<PassedOver> files = session.state.NotStoredFiles();
  std::int64_t count = session.state.notStored.load();
  if (session.userStopped) {
    count -= session.state.notReached.load();
    std::erase_if(files,
                  [](const PassedOver& f) { return f.reason == ImportState::kNotReachedReason; });
  }
  const bool stopped = std::exchange(session.userStopped, false);
  const bool rescan = std::exchange(session.rescan, false);
  if (count > 0 && !s.shutDown) {
    BringToFront();
    s.messages->ShowMessage("Not Imported", NotStoredText(files, count), MessageKind::Error);
  } else if (rescan && !stopped && !s.shutDown && !session.state.failed.load() &&
             session.state.stored.load() == 0) {
    ShowInformationBox("Rescan Folders", NothingNewText(session.state.alreadyHeld.load()));
  }
}

void RequestImportStop() {
  ImportSession& session = Import();
  if (!ImportWorkerAlive(session.state)) return;
  // The worker ends after the file in hand (a page being drawn is given up), commits what it
  // stored and reports the end as any batch does; nothing here waits for it.
  session.state.stopRequested.store(true);
  session.userStopped = true;
  if (session.stop) session.stop->setEnabled(false);
}

void StopImport() {
  ImportSession& session = Import();
  session.reporter.Abandon();
  StopImportWorker(session.state);
}

}  // namespace quillery
