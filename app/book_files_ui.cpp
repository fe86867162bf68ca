// SPDX-License-Identifier: GPL-3.0-or-later
// Housekeeping's Check Book Files... and Rescan Folders: the check of every recorded book file
// on a worker with its progress window, and the import of the remembered folders.
#include "app/book_files_ui.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <thread>

#include "app/import_session.h"
#include "app/import_ui.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "catalog/catalog_database.h"
#include "import/book_files.h"

namespace quillery {
namespace {

// Escape or the window manager's close stops the check, as the Stop button does.
class CheckWindow : public QDialog {
 public:
  using QDialog::QDialog;
  // While this is empty, closing the window does nothing at all.
  std::function<void()> onStop;

 protected:
  void reject() override {
    // The base class's reject() is not called, so the window stays up with "Stopping..." until the
    // worker has returned and the session is destroyed.
    if (onStop) onStop();
  }
};

// One run of the check, from the menu command to its result. The worker writes only the atomics;
// the widgets belong to the main thread. The QPointers turn null if the window is deleted first,
// so they are tested before use.
struct CheckSession {
  ~CheckSession() {
    cancel = true;
    // The worker holds a raw pointer to this session, so it has to end before the members go. With
    // cancel raised first, the join waits only until the check notices it.
    if (worker.joinable()) worker.join();
    // The labels, bar and button are children of the window and go with it. If its parent has
    // already deleted it, data() is null and nothing happens.
    delete window.data();
  }
  std::thread worker;
  std::atomic<bool> cancel{false};
  // The latest progress, and whether a call to show it is already queued.
  std::atomic<std::int64_t> checked{0}, total{0};
  std::atomic<bool> progressQueued{false};
  QPointer<CheckWindow> window;
  QPointer<QLabel> heading;
  QPointer<QProgressBar> bar;
  QPointer<QLabel> status;
  QPointer<QPushButton> stop;
};

// Holds the one session, or null when there is none. The worker reaches it only through calls
// queued to the dispatcher's thread, so it needs no lock.
std::unique_ptr<CheckSession>& CheckInstance() {
  static std::unique_ptr<CheckSession> session;
  return session;
}

// How many missing books the result box names before it only counts the rest.
constexpr std::size_t kMissingNamed = 10;

std::string CountLines(const BookFileCheckResult& r) {
  return std::to_string(r.found) + " found unchanged\n" + std::to_string(r.changed) +
         " changed since import\n" + std::to_string(r.missing) + " missing\n" +
         std::to_string(r.relinked) + " relinked (moved)\n" + std::to_string(r.withoutRecord) +
         " without a record\n";
}

}  // namespace

std::string BookFileCheckReport(const BookFileCheckResult& r) {
  // Books without a record are not part of this sum: 5 found, 1 changed, 2 missing and 1 relinked
  // give 9, whatever withoutRecord says.
  const std::int64_t checked = r.found + r.changed + r.missing + r.relinked;
  std::string text =
      r.cancelled ? "The check was stopped after " + std::to_string(checked) + " book file(s):\n"
                  : "Checked " + std::to_string(checked) + " book file(s):\n";
  text += CountLines(r);
  std::size_t named = 0;
  std::int64_t missing = 0;
  for (const BookFileCheckEntry& e : r.entries) {
    if (e.state != BookFileState::Missing) continue;
    ++missing;
    if (named == 0) text += "\nMissing:\n";
    if (named < kMissingNamed) {
      text += e.title + " (" + e.path + ")\n";
      ++named;
    }
  }
  // With 13 missing entries, 10 are named and this line adds "and 3 more"; with 10 or fewer it is
  // left out.
  if (missing > static_cast<std::int64_t>(named))
    text += "and " + std::to_string(missing - static_cast<std::int64_t>(named)) + " more\n";
  if (r.missing > 0)
    text +=
        "\nMissing books stay in the catalogue: a drive that is not mounted makes its "
        "books missing until it is back.\n";
  return text;
}

// A thread stays joinable after its function has returned, so this is true until OnCheckFinished()
// has joined it. No second check can start while a result is still queued.
bool BookFileCheckRunning() {
  const auto& session = CheckInstance();
  return session && session->worker.joinable();
}

// Destroying the session cancels and joins, so the caller blocks until the worker returns. A
// result still queued then no longer finds its session and is dropped. Without a session this does
// nothing.
void StopBookFileCheck() { CheckInstance().reset(); }

void ShowCheckInProgress() {
  ShowInformationBox("Check in progress",
                     "Please wait until the check of the book files finishes.");
}

namespace {

void OnCheckProgress() {
  CheckSession* session = CheckInstance().get();
  if (!session) return;
  // Cleared before the counters are read: a step stored after this queues a new call. Clearing it
  // after the reading could leave the last step undisplayed.
  session->progressQueued = false;
  const std::int64_t total = session->total, checked = session->checked;
  if (session->bar) {
    // The bar counts in int, so larger counts are capped at INT_MAX.
    session->bar->setRange(0, static_cast<int>(std::min<std::int64_t>(total, INT_MAX)));
    session->bar->setValue(static_cast<int>(std::min<std::int64_t>(checked, INT_MAX)));
  }
  if (session->heading)
    session->heading->setText(QString("Checking %1 book file(s)...").arg(total));
  // Once a stop is asked for, a progress call still in the queue must not overwrite "Stopping...".
  if (session->status && !session->cancel)
    session->status->setText(QString("Checked %1 of %2 Books").arg(checked).arg(total));
}

void OnCheckFinished(const BookFileCheckResult& result) {
  std::unique_ptr<CheckSession>& session = CheckInstance();
  if (!session) return;
  if (session->worker.joinable()) session->worker.join();
  // The result belongs to the queued call, not to the session, so it outlives this reset.
  // BookFileCheckRunning() is already false when a box appears.
  session.reset();  // closes the progress window
  if (MainWindow* w = TheMainWindow()) w->content()->setEnabled(true);
  if (Shell().shutDown) return;
  if (result.failed) {
    ShowErrorBox("The book files could not be checked:\n" + result.error + "\n");
    return;
  }
  Shell().sounds->PlayNotice();
  ShowInformationBox("Check Book Files", BookFileCheckReport(result));
}

void OpenCheckWindow(CheckSession& session) {
  MainWindow* main = TheMainWindow();
  auto* window = new CheckWindow(
      main, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window->setWindowTitle("Checking Book Files");
  window->setFixedSize(420, 150);
  // Nothing else may write to the catalogue while the check may relink.
  window->setWindowModality(Qt::ApplicationModal);
  auto* heading = new QLabel("Checking the book files...", window);
  heading->setGeometry(20, 20, 380, 20);
  auto* bar = new QProgressBar(window);
  bar->setGeometry(20, 50, 380, 20);
  // An empty range makes Qt show a busy bar until the first progress call sets the real total.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  auto* status = new QLabel("Starting Check...", window);
  status->setGeometry(20, 80, 380, 20);
  status->setAlignment(Qt::AlignCenter);
  auto* stop = new QPushButton("Stop", window);
  stop->setGeometry(165, 110, 90, 25);
  // Buttons in a QDialog are auto-default, so without this the Enter key would press Stop.
  stop->setAutoDefault(false);
  // Looks the session up at each call instead of capturing it, and ignores a second stop. It does
  // not join the worker, so the window keeps responding; OnCheckFinished() does the rest.
  auto stopCheck = [] {
    CheckSession* s = CheckInstance().get();
    if (!s || s->cancel) return;
    s->cancel = true;
    if (s->status) s->status->setText("Stopping...");
    if (s->stop) s->stop->setEnabled(false);
  };
  QObject::connect(stop, &QPushButton::clicked, window, stopCheck);
  window->onStop = stopCheck;
  // Half of the fixed 420 by 150 size: a main window centred on (500, 400) puts the corner at
  // (290, 325).
  if (main) window->move(main->frameGeometry().center() - QPoint(210, 75));
  session.window = window;
  session.heading = heading;
  session.bar = bar;
  session.status = status;
  session.stop = stop;
  window->show();
  window->raise();
}

}  // namespace

void CheckBookFilesFromMenu() {
  ShellState& s = Shell();
  if (BookFileCheckRunning()) {
    ShowCheckInProgress();
    return;
  }
  if (ImportRunning() || s.dropPending) {
    ShowImportInProgress();
    return;
  }
  CatalogDatabase* db = s.db();
  if (!db || !db->isOpen()) return;
  auto& instance = CheckInstance();
  // The Stop button and the queued calls find the session through CheckInstance(), so it is in
  // place before the window opens and the worker starts.
  instance = std::make_unique<CheckSession>();
  CheckSession* session = instance.get();
  BringToFront();
  OpenCheckWindow(*session);
  if (MainWindow* w = TheMainWindow()) w->content()->setEnabled(false);
  QObject* dispatcher = s.dispatcher;
  // The raw pointers hold for the worker's whole life: the session's destructor joins it, and
  // Shutdown() stops the check before it closes the catalogue.
  session->worker = std::thread([session, db, dispatcher] {
    auto progress = [session, dispatcher](std::int64_t checked, std::int64_t total) {
      session->checked = checked;
      session->total = total;
      // One queued call at a time: a fast check must not flood the main thread's queue.
      if (!session->progressQueued.exchange(true))
        QMetaObject::invokeMethod(
            dispatcher, [] { OnCheckProgress(); }, Qt::QueuedConnection);
    };
    BookFileCheckResult result = CheckBookFiles(*db, {}, progress, session->cancel);
    // The result is queued after a stop as well, since joining the worker and closing the window
    // must happen outside the worker.
    QMetaObject::invokeMethod(
        dispatcher,
        [session, result = std::move(result)] {
          // A session stopped meanwhile (the app is ending) has nothing left to report.
          if (CheckInstance().get() == session) OnCheckFinished(result);
        },
        Qt::QueuedConnection);
  });
}

// Imports nothing itself: it leaves a batch in the shell state and posts kImportRequested, which
// the dispatch answers with StartPendingImport().
void RescanFolders() {
  ShellState& s = Shell();
  if (ImportRunning()) {
    ShowImportInProgress();
    return;
  }
  if (BookFileCheckRunning()) {
    ShowCheckInProgress();
    return;
  }
  CatalogDatabase* db = s.db();
  if (s.dropPending || s.shutDown || !db || !db->isOpen()) return;
  const std::vector<std::string> list = RescanList(*db);
  // An empty list has two causes, told apart here: no folder was ever remembered, or none of the
  // remembered ones can be found.
  if (list.empty()) {
    const std::vector<std::string> folders = RememberedFolders(*db);
    std::string text;
    if (folders.empty()) {
      text =
          "There are no folders to rescan yet: Quillery remembers the folders you add books "
          "from (File > Add Folder..., or a folder dropped on the window).\n";
    } else {
      text = "None of the folders you added books from can be found now:\n";
      for (const std::string& f : folders) text += f + "\n";
    }
    ShowInformationBox("Rescan Folders", text);
    return;
  }
  // The batch goes as the bytes the catalogue holds, so names that are not UTF-8 are kept; a
  // folder whose name holds a line feed is named as not imported, as a dropped one is.
  std::string batch;
  // The line feed separates the folders: "/a", "/b\nc" and "/d" give the batch "/a\n/d", with the
  // second set aside.
  for (const std::string& folder : list) {
    if (folder.find('\n') != std::string::npos) {
      Import().pendingLineFeedNames.push_back(folder);
      continue;
    }
    if (!batch.empty()) batch += '\n';
    batch += folder;
  }
  // Set before the event is posted, so that a check or another rescan asked for before the import
  // starts is turned away.
  s.dropPending = true;
  s.pendingBatch = std::move(batch);
  Import().rescanPending = true;
  PostShellEvent(kImportRequested);
}

}  // namespace quillery
