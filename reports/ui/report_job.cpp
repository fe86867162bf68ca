// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/ui/report_job.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QSet>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "toolkit/input_hold.h"
#include "toolkit/shell_context.h"

namespace quillery {

namespace {

constexpr int kPollMs = 30;

// Shown only by the job's own end.
class JobWindow : public QDialog {
 public:
  using QDialog::QDialog;
  // QDialog sends Escape and a close request here, so the empty body keeps the window up while the
  // worker runs.
  void reject() override {}
};

// Lives on RunReportJob's stack; g_running points at it only until the job is joined or stopped.
struct RunningJob {
  JobProgress* progress = nullptr;
  std::thread thread;
};
RunningJob* g_running = nullptr;  // main thread only

// For the journeys: each step of a job waits this long, so that a small catalogue's job
// outlasts the progress window's delay. Read only when the journey probe is on.
int JourneyStepPauseUs() {
  if (qEnvironmentVariableIsEmpty("QUILLERY_JOURNEY_STATE")) return 0;
  return std::max(0, qEnvironmentVariableIntValue("QUILLERY_JOURNEY_JOB_STEP_US"));
}

}  // namespace

// Runs work on its own thread while a nested event loop keeps the main thread answering, and
// returns only after the thread is joined, so work may refer to the caller's locals.
bool RunReportJob(const JobWindowText& text, JobProgress& progress,
                  const std::function<void()>& work) {
  ShellState& s = Shell();
  // The nested loop can deliver another action that asks for a job; it is turned away here, with
  // its work never run.
  if (s.shutDown || g_running) return false;
  progress.SetStepPause(JourneyStepPauseUs());
  std::atomic<bool> finished{false};
  RunningJob job;
  job.progress = &progress;
  job.thread = std::thread([&] {
    work();
    finished.store(true);
  });
  g_running = &job;

  {
    InputHold hold(/*holdCloses=*/false);
    QEventLoop loop;
    QPointer<JobWindow> window;
    QLabel* heading = nullptr;
    QLabel* status = nullptr;
    QProgressBar* bar = nullptr;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(kPollMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      // The loop ends when the worker is done, when the app shuts down, or when StopReportJob has
      // cleared g_running.
      if (finished.load() || s.shutDown || !g_running) {
        loop.quit();
        return;
      }
      // The window is made on the first poll past the delay, so a short job never shows one.
      if (!window && clock.elapsed() >= kJobWindowAfterMs) {
        QMainWindow* main = s.mainWindow;
        window = new JobWindow(main, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                                         Qt::WindowTitleHint);
        window->setObjectName("JobProgressWindow");
        window->setWindowTitle(text.title);
        window->setFixedSize(420, 150);
        heading = new QLabel(window);
        heading->setGeometry(20, 20, 380, 20);
        bar = new QProgressBar(window);
        bar->setGeometry(20, 50, 380, 20);
        bar->setTextVisible(false);
        // An empty range makes the bar show plain activity until a total is known.
        bar->setRange(0, 0);
        status = new QLabel(window);
        status->setGeometry(20, 120, 380, 20);
        status->setAlignment(Qt::AlignCenter);
        if (main) window->move(main->frameGeometry().center() - QPoint(210, 75));
        window->show();
        window->raise();
      }
      if (window) {
        const std::int64_t total = progress.Total();
        const std::int64_t done = std::min(progress.Done(), total);
        // While the total is still 0, "%1" reads "all"; with a total of 1200 it is that number in
        // the user's format.
        heading->setText(
            !text.heading.contains("%1")
                ? text.heading
                : text.heading.arg(total > 0 ? QLocale().toString(total) : QString("all")));
        if (total > 0 && text.status.contains("%2")) {
          // The bar counts in int, so larger 64-bit values are capped at INT_MAX; the status text
          // keeps the full numbers.
          bar->setRange(0, static_cast<int>(std::min<std::int64_t>(total, INT_MAX)));
          bar->setValue(static_cast<int>(std::min<std::int64_t>(done, INT_MAX)));
          status->setText(text.status.arg(QLocale().toString(done), QLocale().toString(total)));
        }
      }
    });
    poll.start();
    loop.exec();
    poll.stop();
    if (window) {
      window->hide();
      delete window;
    }
  }
  // Cancel has to come before the join, which would otherwise wait for the whole work to run.
  if (!finished.load()) progress.Cancel();  // the app is ending
  // Not joinable when StopReportJob, called from inside the nested loop, has joined it already.
  if (job.thread.joinable()) job.thread.join();
  if (g_running == &job) g_running = nullptr;
  return !s.shutDown;
}

void StopReportJob() {
  RunningJob* job = g_running;
  if (!job) return;
  // Cleared before the join so that the poll in RunReportJob leaves its loop once control returns
  // there. The job object itself stays valid, as that call is still on the stack.
  g_running = nullptr;
  job->progress->Cancel();
  if (job->thread.joinable()) job->thread.join();
}

bool ReportJobRunning() { return g_running != nullptr; }

}  // namespace quillery
