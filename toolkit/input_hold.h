// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// While a long step runs with the event loop turning (a write waiting for another program, a
// job on a worker): the windows open when it began take no input (a click queued for later
// would act on a window in the middle of a change, or start a second one), and the app's own
// internal events (an import finishing, a menu command) wait for its end, then go out in their
// order; only a running import's progress, which moves nothing but its own window's bar, goes
// through at once. Windows opened meanwhile (a question, a progress window, a box of the import)
// take their input as usual. With `holdCloses`, closing a held window waits too.
#include <QObject>
#include <QSet>
#include <cstdint>
#include <vector>

class QWidget;

namespace quillery {

class InputHold : public QObject {
 public:
  explicit InputHold(bool holdCloses);
  ~InputHold() override;
  InputHold(const InputHold&) = delete;
  InputHold& operator=(const InputHold&) = delete;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

 private:
  struct HeldEvent {
    int code;
    std::int64_t type;
    std::int64_t data;
  };
  bool IsHeld(QWidget* widget) const;

  const bool holdCloses_;
  QSet<QWidget*> held_;
  std::vector<HeldEvent> events_;
};

}  // namespace quillery
