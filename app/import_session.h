// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The running import as the window sees it: the worker, how it reports to the main thread,
// and the progress window.
#include <QPointer>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "import/import_reporter.h"
#include "import/import_worker.h"

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quillery {

// The worker's reports become internal events on the main thread's queue, in order. An error
// message is handed to the main thread and the worker waits until it has been dismissed, or
// until the app is ending and nobody will answer.
class PostingImportReporter : public ImportReporter {
 public:
  void Progress(std::int64_t done, std::int64_t total) override;
  void Finished() override;
  void ShowError(const std::string& title, const std::string& text) override;
  // Releases a worker waiting for a message and lets later ones pass without one.
  void Abandon();

 private:
  struct HandOff {
    std::mutex mutex;
    std::condition_variable answered;
    bool abandoned = false;
  };
  std::shared_ptr<HandOff> handOff_ = std::make_shared<HandOff>();
};

struct ImportSession {
  ~ImportSession();
  PostingImportReporter reporter;
  // Declared after the reporter, so it stops the worker before the reporter goes.
  ImportState state;
  QPointer<QDialog> window;
  QPointer<QLabel> heading;
  QPointer<QProgressBar> bar;
  QPointer<QLabel> status;
  QPointer<QPushButton> stop;
  // The user asked the batch to stop (Stop, or the progress window closed).
  bool userStopped = false;
  // The pending batch, and then the running one, is a rescan of the remembered folders: a
  // rescan that stores nothing says so.
  bool rescanPending = false;
  bool rescan = false;
  // The progress window's texts as last set; they outlive the window.
  QString headingText, statusText;
  // Dropped or chosen names holding a line feed, which the batch's text (one path a line)
  // cannot carry: the pending batch names them as not imported.
  std::vector<std::string> pendingLineFeedNames;
};

}  // namespace quillery
