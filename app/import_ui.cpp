// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDialog>
#include <QPointer>
#include <QLabel>
#include <QProgressBar>
#include <QThread>

#include "app/import_session.h"
#include "app/main_window.h"
#include "app/shell_actions.h"
#include "app/shell_state.h"
#include "browse/paging.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"

namespace quillery {

ImportSession::~ImportSession() {
  reporter.Abandon();
  StopImportWorker(state);
  delete window.data();
}

void PostingImportReporter::Progress(std::int64_t done, std::int64_t total) {
  PostShellEvent(kImportProgress, total, done);
}

void PostingImportReporter::Finished() { PostShellEvent(kImportFinished); }

void PostingImportReporter::ShowError(const std::string& title, const std::string& text) {
  std::shared_ptr<HandOff> h = handOff_;
  if (QThread::currentThread() == Shell().dispatcher->thread()) {
    BringToFront();
    Shell().messages->ShowMessage(title, text, MessageKind::Error);
    return;
  }
  auto shown = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->abandoned) return;
  }
  QMetaObject::invokeMethod(
      Shell().dispatcher,
      [h, shown, title, text] {
        bool abandoned;
        {
          std::lock_guard<std::mutex> lock(h->mutex);
          abandoned = h->abandoned;
        }
        if (!abandoned && !Shell().shutDown) {
          BringToFront();
          Shell().messages->ShowMessage(title, text, MessageKind::Error);
        }
        std::lock_guard<std::mutex> lock(h->mutex);
        *shown = true;
        h->answered.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(h->mutex);
  h->answered.wait(lock, [&] { return *shown || h->abandoned; });
}

void PostingImportReporter::Abandon() {
  std::lock_guard<std::mutex> lock(handOff_->mutex);
  handOff_->abandoned = true;
  handOff_->answered.notify_all();
}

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

bool ImportRunning() { return ImportWorkerAlive(Import().state); }

namespace {

void ShowImportInProgress() {
  BringToFront();
  Shell().messages->ShowMessage("Import in progress", "Please wait until the current import finishes.",
                                MessageKind::Information);
}

}  // namespace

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
    // Both letter cases: the dialog matches patterns case-sensitively.
    for (const std::string& p : s.fileDialogs->OpenFiles(
             "Add Books", "Books|*.epub;*.mobi;*.azw3;*.pdf;*.cbz;*.EPUB;*.MOBI;*.AZW3;*.PDF;*.CBZ"))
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

class CentreOnFirstExpose : public QObject {
 public:
  CentreOnFirstExpose(QWidget* window, QWidget* over) : QObject(window), over_(over) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose || event->type() == QEvent::Show) {
      auto* window = static_cast<QWidget*>(watched);
      if (over_ && window->isVisible()) {
        const QRect mine = window->frameGeometry();
        window->move(over_->frameGeometry().center() - QPoint(mine.width() / 2, mine.height() / 2));
      }
      if (event->type() == QEvent::Expose) deleteLater();
    }
    return false;
  }

 private:
  QPointer<QWidget> over_;
};

void OpenProgressWindow(std::int64_t total) {
  ImportSession& session = Import();
  MainWindow* main = TheMainWindow();
  auto* window = new QDialog(main, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                                       Qt::WindowTitleHint);
  window->setWindowTitle("Importing Books");
  window->setFixedSize(420, 150);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* heading = new QLabel(QString("Processing %1 file(s)...").arg(total), window);
  heading->setGeometry(20, 20, 380, 20);
  auto* bar = new QProgressBar(window);
  bar->setGeometry(20, 50, 380, 20);
  bar->setRange(0, static_cast<int>(std::min<std::int64_t>(total, INT_MAX)));
  bar->setValue(0);
  bar->setTextVisible(false);
  auto* status = new QLabel("Starting Import...", window);
  status->setGeometry(20, 120, 380, 20);
  status->setAlignment(Qt::AlignCenter);
  if (main) {
    const QRect frame = main->frameGeometry();
    window->move(frame.center() - QPoint(210, 75));
    // Started from the command line, the main window may still be on its way to its place
    // when this one opens, and the window manager places a new window as it likes: once it is
    // on screen, it is centred again over the main window where that now stands.
    auto* centre = new CentreOnFirstExpose(window, main);
    window->installEventFilter(centre);
  }
  session.window = window;
  session.heading = heading;
  session.bar = bar;
  session.status = status;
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
    if (ImportWorkerAlive(session.state)) {
      ShowImportInProgress();
    } else if (CatalogDatabase* db = s.db();
               db && db->isOpen() && (!batch.empty() || !aside.empty())) {
      ImportList list;
      if (!batch.empty()) list.paths = BatchLines(batch);
      for (std::string& name : aside) {
        list.passedOver.push_back({std::move(name), "not imported: the name holds a line feed"});
      }
      BringToFront();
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
  if (const std::int64_t count = session.state.notStored.load(); count > 0 && !s.shutDown) {
    BringToFront();
    s.messages->ShowMessage("Not Imported",
                            NotStoredText(session.state.NotStoredFiles(), count),
                            MessageKind::Error);
  }
}

void StopImport() {
  ImportSession& session = Import();
  session.reporter.Abandon();
  StopImportWorker(session.state);
}

}  // namespace quillery
