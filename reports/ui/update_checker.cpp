// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/ui/update_checker.h"

#include <QApplication>
#include <atomic>
#include <thread>

#include "reports/update_check.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

// The update check's fetch runs here so the windows stay live while the site answers; the
// answer reaches the main thread as UpdateAvailable or UpToDate. The shell stops it before it
// releases the dispatcher the answer is posted to. The join at process exit is only a last
// resort: exit handlers that libcurl's TLS library registered from the worker run before it,
// and a worker still inside them crashes the process.
struct UpdateChecker {
  UpdateCheckState state;
  std::thread worker;
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};

  ~UpdateChecker() { Stop(); }
  void Stop() {
    cancel = true;
    if (worker.joinable()) worker.join();
    cancel = false;
  }
};

UpdateChecker& Checker() {
  static UpdateChecker checker;
  return checker;
}

}  // namespace

void CheckForUpdates() {
  UpdateChecker& checker = Checker();
  // One check at a time: a second request while the site has not answered gets that answer.
  if (checker.running) return;
  if (checker.worker.joinable()) checker.worker.join();
  checker.running = true;
  const std::string site = MakerSite();
  static const bool stopAtQuit = [] {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { Checker().Stop(); });
    return true;
  }();
  (void)stopAtQuit;
  checker.worker = std::thread([&checker, site] {
    const UpdateAnswer answer = CheckForUpdate(checker.state, site, &checker.cancel);
    if (!checker.cancel) {
      if (answer == UpdateAnswer::UpdateAvailable) PostShellEvent(kUpdateAvailable);
      if (answer == UpdateAnswer::UpToDate) PostShellEvent(kUpToDate);
    }
    checker.running = false;
  });
}

void StopUpdateCheck() { Checker().Stop(); }

bool UpdateCheckInFlight() { return Checker().running; }

void AnnounceNewVersion() {
  ShellState& s = Shell();
  UpdateCheckState& state = Checker().state;
  BringToFront();
  s.sounds->PlayNotice();
  const int choice = s.messages->ShowChoice(
      kNewVersionMessage, NewVersionText(state.latestSeen(), state.releaseNotes()), 1,
      "Download Now", "No Thanks!");
  if (choice == 1) {
    s.urls->OpenUrl(SiteUrl(MakerSite(), kDownloadPath));
  } else if (choice == 2) {
    state.decline();
  }
}

void AnnounceUpToDate() {
  BringToFront();
  Shell().messages->ShowChoice(kUpToDateMessage, kUpToDateText, 1, "Ok", "");
}

}  // namespace quillery
