// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/import_session.h"

#include <QDialog>
#include <QThread>

#include "toolkit/shell_context.h"

namespace quillery {

ImportSession::~ImportSession() {
  // Comes first because the worker may be blocked in ShowError(), waiting for a box that this
  // thread cannot show while it stops the worker.
  reporter.Abandon();
  StopImportWorker(state);
  delete window.data();
}

void PostingImportReporter::Progress(std::int64_t done, std::int64_t total) {
  // The total travels first: 3 of 10 is posted as (10, 3).
  PostShellEvent(kImportProgress, total, done);
}

void PostingImportReporter::Finished() { PostShellEvent(kImportFinished); }

void PostingImportReporter::ShowError(const std::string& title, const std::string& text) {
  // This shared copy keeps the mutex and condition alive for a queued call that runs after the
  // reporter is gone.
  std::shared_ptr<HandOff> h = handOff_;
  // Queueing and waiting on the dispatcher's own thread would block forever, so the box is shown
  // directly.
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
        // The lock is free while the box is up, so Abandon() can still release the worker.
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

}  // namespace quillery
