#pragma once
// The running import as the window sees it: the progress window and its controls.
#include <QPointer>

class QDialog;
class QLabel;
class QProgressBar;

namespace quillery {

struct ImportSession {
  ~ImportSession();
  QPointer<QDialog> window;
  QPointer<QLabel> heading;
  QPointer<QProgressBar> bar;
  QPointer<QLabel> status;
};

}  // namespace quillery
