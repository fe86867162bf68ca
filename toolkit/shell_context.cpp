// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/shell_context.h"

#include <QCoreApplication>
#include <chrono>

#include "catalog/catalog_database.h"

namespace quillery {

namespace {

// Holds the process's single state; the slot starts empty and is empty again after a reset, and
// Shell() fills it on demand. Filling takes no lock, so the state must exist before other threads
// call PostShellEvent().
std::unique_ptr<ShellState>& Instance() {
  static std::unique_ptr<ShellState> state;
  return state;
}

// Hands the internal events to the app's dispatch.
class ShellEventReceiver : public QObject {
 protected:
  // Qt routes every event type from QEvent::User up to here, so the type is compared before the
  // cast, which checks nothing itself.
  void customEvent(QEvent* event) override {
    if (event->type() != ShellEvent::EventType()) return;
    const auto* e = static_cast<ShellEvent*>(event);
    if (Hooks().dispatchEvent) Hooks().dispatchEvent(e->code(), e->typeField(), e->dataField());
  }
};

}  // namespace

ShellEvent::ShellEvent(int code, std::int64_t type, std::int64_t data)
    : QEvent(EventType()), code_(code), type_(type), data_(data) {}

QEvent::Type ShellEvent::EventType() {
  // registerEventType() hands out a new number on each call; the static keeps one, so posted
  // events and the receiver's check agree.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

ShellState::ShellState()
    : messages(MakeQtMessageService()),
      fileDialogs(MakeQtFileDialogService()),
      sounds(MakeCanberraSoundService()),
      preferences(MakeSettingsPreferencesStore()),
      urls(MakeQtUrlOpener()),
      activation(MakeQtWindowActivation()),
      fileManager(MakeDBusFileManager()) {
  // Qt delivers posted events in the thread its receiver was created in, so the state has to be
  // constructed on the main thread.
  dispatcher = new ShellEventReceiver;
  quit = [](int status) { QCoreApplication::exit(status); };
}

ShellState::~ShellState() {
  // Members are destroyed after this body, so the window goes while the services and the catalogue
  // still exist. The QPointer is null if Qt has deleted the window already.
  if (mainWindow) delete mainWindow.data();
  delete dispatcher;
}

ShellState& Shell() {
  auto& s = Instance();
  if (!s) s = std::make_unique<ShellState>();
  return *s;
}

void ReplaceShellState(bool fresh) {
  // reset() empties the slot before it runs the destructor, so a Shell() call from there builds a
  // new state instead of reaching the dying one.
  Instance().reset();
  // A destructor that asked for the shell on the way made a fresh one; it goes too.
  Instance().reset();
  if (fresh) Instance() = std::make_unique<ShellState>();
}

ShellHooks& Hooks() {
  static ShellHooks hooks;
  return hooks;
}

void RequestMainWindowRebuild() {
  if (Hooks().rebuildMainWindow) Hooks().rebuildMainWindow();
}

void RefreshMenuItems() {
  if (Hooks().updateMenuItems) Hooks().updateMenuItems();
}

void PostShellEvent(int code, std::int64_t type, std::int64_t data) {
  // The dispatcher lives as long as the process's state; posting is thread-safe.
  QCoreApplication::postEvent(Shell().dispatcher, new ShellEvent(code, type, data));
}

void BringToFront() {
  if (Shell().activation) Shell().activation->BringToFront();
}

void ShowErrorBox(const std::string& text) {
  BringToFront();
  Shell().messages->ShowMessage("Error!", text, MessageKind::Error);
}

bool AskConfirmation(const std::string& text, MessageKind kind) {
  BringToFront();
  return Shell().messages->ShowMessage("Confirmation", text, kind) == kAnswerYes;
}

void ShowInformationBox(const std::string& title, const std::string& text) {
  BringToFront();
  Shell().messages->ShowMessage(title, text, MessageKind::Information);
}

std::string MakerSite() {
  std::string site = Shell().preferences->ReadText("WebSite", "https://vel.example");
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

std::string DonationPage() {
  return Shell().preferences->ReadText("DonationPage", "https://vel.example/donate");
}

std::int64_t NowMs() {
  using namespace std::chrono;
  // The steady clock ignores changes to the system time; only differences between two readings
  // mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quillery
