// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>

#include "app/dispatch.h"
#include "app/shell_state.h"

namespace quillery {

namespace {

// The handler may only do what is safe in a signal handler: it writes one byte into a pipe,
// and the event loop, woken by the byte, runs the shutdown on the main thread.
int gSignalPipe[2] = {-1, -1};

void OnQuitSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a byte the loop has yet to read: this signal is not lost.
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void InstallQuitSignals() {
  if (gSignalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, gSignalPipe) != 0) {
    gSignalPipe[0] = gSignalPipe[1] = -1;
    return;
  }
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char bytes[64];
    while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    // A signal during a modal box or the editor ends the app there as well: Shutdown ends the
    // loops it runs in, and nothing asks a question first.
    Shutdown();
  });
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace quillery
