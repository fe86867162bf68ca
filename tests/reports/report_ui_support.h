// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers of the report actions' tests: slowed jobs and the job's progress window.
#include <QApplication>
#include <QByteArray>
#include <QWidget>

namespace quillery::test {

// Each step of a job waits, as the journeys make it, so that a small catalogue's job outlasts
// the progress window's delay.
class SlowJobs {
 public:
  explicit SlowJobs(int microseconds) {
    qputenv("QUILLERY_JOURNEY_STATE", "/dev/null");
    qputenv("QUILLERY_JOURNEY_JOB_STEP_US", QByteArray::number(microseconds));
  }
  ~SlowJobs() {
    qunsetenv("QUILLERY_JOURNEY_STATE");
    qunsetenv("QUILLERY_JOURNEY_JOB_STEP_US");
  }
};

inline QWidget* JobWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "JobProgressWindow" && w->isVisible()) return w;
  }
  return nullptr;
}

}  // namespace quillery::test
