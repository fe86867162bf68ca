// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/input_hold.h"

#include <QApplication>
#include <QShortcut>
#include <QWidget>

#include "toolkit/shell_context.h"

namespace quillery {

namespace {

// Filters the application's events while an InputHold lives. The constructor records the top-level
// windows then open; eventFilter swallows input and shortcuts meant for them, and copies shell
// events into events_, which the destructor posts again in order.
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

}  // namespace

InputHold::InputHold(bool holdCloses) : holdCloses_(holdCloses) {
  for (QWidget* w : QApplication::topLevelWidgets()) held_.insert(w);
  qApp->installEventFilter(this);
}

InputHold::~InputHold() {
  // Removed first, so the events posted next are not caught again.
  qApp->removeEventFilter(this);
  for (const HeldEvent& e : events_) PostShellEvent(e.code, e.type, e.data);
}

bool InputHold::IsHeld(QWidget* widget) const { return held_.contains(widget->window()); }

bool InputHold::eventFilter(QObject* receiver, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == ShellEvent::EventType() && receiver == Shell().dispatcher) {
    const auto* e = static_cast<ShellEvent*>(event);
    // A running import's progress only moves its own window's bar on: it goes through.
    if (e->code() == kImportProgress) return false;
    // Copied by value, since Qt deletes a posted event once it is delivered.
    events_.push_back({e->code(), e->typeField(), e->dataField()});
    return true;
  }
  if (type == QEvent::Shortcut) {
    // Sent to the widget of a mnemonic, to a QShortcut, or to a menu's action.
    QWidget* owner = qobject_cast<QWidget*>(receiver);
    if (auto* shortcut = qobject_cast<QShortcut*>(receiver))
      owner = qobject_cast<QWidget*>(shortcut->parent());
    // A menu action's shortcut has no owner here to match with a window, so it is swallowed.
    return !owner || IsHeld(owner);
  }
  if (type == QEvent::Close && holdCloses_) {
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (!widget || !IsHeld(widget)) return false;
    // A close event starts out accepted; swallowing it without this would still let the window
    // close.
    event->ignore();
    return true;
  }
  if (!IsUserInput(type)) return false;
  auto* widget = qobject_cast<QWidget*>(receiver);
  // Input reaches a QWindow before its widget; that first delivery passes and the widget's is
  // stopped.
  return widget && IsHeld(widget);
}

}  // namespace quillery
