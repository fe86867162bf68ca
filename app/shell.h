#pragma once
class QApplication;

namespace quillery {

// Start-up, the event loop and shutdown. Returns the process's exit status.
int RunApplication(QApplication& app);

}  // namespace quillery
