// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/catalogue_wait.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QSet>
#include <QShortcut>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "toolkit/input_hold.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

bool IsLockCode(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

class BusyCursor {
 public:
  ~BusyCursor() { Off(); }
  void On() {
    if (on_) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    on_ = true;
  }
  void Off() {
    if (!on_) return;
    QApplication::restoreOverrideCursor();
    on_ = false;
  }

 private:
  bool on_ = false;
};

// The event loop turns for a moment: windows repaint, timers run, the window manager is answered.
void TurnEventLoop(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// One attempt with a short busy time-out. The import worker shares the connection and may be in
// the middle of a statement that waits out the full time-out for another program: rather than
// wait for it here, the try counts as held by a lock and is made again.
bool TryOnce(CatalogDatabase& db, const std::function<bool(WriteFailure&)>& write,
             WriteFailure& failure) {
  sqlite3* handle = db.handle();
  if (!handle) return write(failure);
  sqlite3_mutex* mutex = sqlite3_db_mutex(handle);
  if (mutex && sqlite3_mutex_try(mutex) != SQLITE_OK) {
    failure = {SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)};
    return false;
  }
  // The worker's own statements get the connection's full time-out back before they can run.
  sqlite3_busy_timeout(handle, kWriteTryMs);
  failure = {};
  const bool ok = write(failure);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (mutex) sqlite3_mutex_leave(mutex);
  return ok;
}

}  // namespace

WaitedWrite WriteWhenFree(CatalogDatabase& db, const std::function<bool(WriteFailure&)>& write,
                          WriteFailure& failure) {
  return WriteWhenFree(db, write, failure,
                       [](const std::function<bool()>& attempt) { return attempt(); });
}

WaitedWrite WriteWhenFree(CatalogDatabase& db, const std::function<bool(WriteFailure&)>& write,
                          WriteFailure& failure, const AttemptRunner& runAttempt) {
  InputHold guard(/*holdCloses=*/true);
  BusyCursor cursor;
  for (;;) {
    const std::int64_t start = NowMs();
    for (;;) {
      failure = {};
      if (runAttempt([&] { return TryOnce(db, write, failure); })) return WaitedWrite::Done;
      if (!IsLockCode(failure.code)) return WaitedWrite::Failed;
      if (NowMs() - start >= kWriteAskAfterMs) break;
      cursor.On();
      TurnEventLoop(kWritePauseMs);
    }
    cursor.Off();
    if (!AskConfirmation(kCatalogueInUseQuestion, MessageKind::Confirmation)) {
      return WaitedWrite::GaveUp;
    }
  }
}

}  // namespace quillery
