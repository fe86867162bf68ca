// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A whole-catalogue job (an export, the backup, the emptying, the statistics) on a thread of its
// own while the windows keep answering. After half a second a small progress window shows what
// is done; a job that ends sooner shows nothing. While it runs the windows open when it began
// take no input and the app's own events wait (they are delivered afterwards, in order), but
// they repaint, follow the window manager, and the main window's close button still asks to
// quit: quitting stops the job, which then leaves no file behind.
#include <QString>
#include <functional>

#include "reports/job_progress.h"

namespace quillery {

struct JobWindowText {
  QString title;    // the window's title: "Exporting Books"
  QString heading;  // the line above the bar: "Exporting 1,000 book(s)..." (%1: the total)
  QString status;   // the line below it once rows are done: "Exported %1 of %2 Books"
};

// How long a job runs before its progress window shows.
inline constexpr int kJobWindowAfterMs = 500;

// Runs `work` (which reports through `progress`) and returns once it is done. False when the app
// began to shut down meanwhile: the job was stopped and the caller says nothing.
bool RunReportJob(const JobWindowText& text, JobProgress& progress,
                  const std::function<void()>& work);

// Stops the running job, if any, and waits for its thread: for the app's shut-down, before the
// catalogue's connection closes.
void StopReportJob();

// Whether a job runs now.
bool ReportJobRunning();

}  // namespace quillery
