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

#include "toolkit/shell_context.h"

namespace quillery {

namespace {

bool IsLockCode(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

// While a write waits: the windows open when it began take no input (a click queued for later
// would act on a window in the middle of a change, or start a second write), and the app's own
// internal events (an import finishing, a menu command) wait for the write to end. Windows
// opened meanwhile (the question, a box of the import) take their input as usual.
class WaitGuard : public QObject {
 public:
  WaitGuard() {
    for (QWidget* w : QApplication::topLevelWidgets()) held_.insert(w);
    qApp->installEventFilter(this);
  }
  ~WaitGuard() override {
    qApp->removeEventFilter(this);
    for (const HeldEvent& e : events_) PostShellEvent(e.code, e.type, e.data);
  }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == ShellEvent::EventType() && receiver == Shell().dispatcher) {
      const auto* e = static_cast<ShellEvent*>(event);
      events_.push_back({e->code(), e->typeField(), e->dataField()});
      return true;
    }
    if (type == QEvent::Shortcut) {
      // Sent to the widget of a mnemonic, to a QShortcut, or to a menu's action.
      QWidget* owner = qobject_cast<QWidget*>(receiver);
      if (auto* shortcut = qobject_cast<QShortcut*>(receiver))
        owner = qobject_cast<QWidget*>(shortcut->parent());
      return !owner || IsHeld(owner);
    }
    if (type == QEvent::Close) {
      auto* widget = qobject_cast<QWidget*>(receiver);
      if (!widget || !IsHeld(widget)) return false;
      event->ignore();
      return true;
    }
    if (!IsUserInput(type)) return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    return widget && IsHeld(widget);
  }

 private:
  struct HeldEvent {
    int code;
    std::int64_t type;
    std::int64_t data;
  };
  bool IsHeld(QWidget* widget) const { return held_.contains(widget->window()); }

  QSet<QWidget*> held_;
  std::vector<HeldEvent> events_;
};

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
  WaitGuard guard;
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
