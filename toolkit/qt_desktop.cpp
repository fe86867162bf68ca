// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

#include "toolkit/desktop_service.h"
#include "toolkit/shell_context.h"

namespace quillery {

bool IsOpenableUrl(const std::string& url) {
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.isRelative()) return false;
  // A file URL usually has no host, so the host test below would reject it; a non-empty path is
  // enough here.
  if (u.isLocalFile()) return !u.toLocalFile().isEmpty();
  return !u.host().isEmpty();
}

std::string LocalFileUrl(const std::string& path) {
  return "file://" + QByteArray::fromStdString(path).toPercentEncoding("/").toStdString();
}

namespace {

void ReportNoHandler(const std::string& url) {
  ShowErrorBox("Could not open the address:\n" + url +
               "\n\nNo program on this computer is set to open it.\n");
}

// The desktop's opener (xdg-open) is run and watched: it ends with a failure when no program
// takes the address, which the user is told, naming the address to open it by other means.
// Without it, the toolkit's own opener says at once whether it found one.
class QtUrlOpener : public UrlOpener {
 public:
  void OpenUrl(const std::string& url) override {
    if (!IsOpenableUrl(url)) return;
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) {
      if (!QDesktopServices::openUrl(address)) ReportNoHandler(url);
      return;
    }
    // No parent: a browser the opener waits on is not ended with the app.
    auto* process = new QProcess;
    process->setProgram(opener);
    process->setArguments({address.toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process,
                     [process, url](int code, QProcess::ExitStatus status) {
                       if (status != QProcess::NormalExit || code != 0) ReportNoHandler(url);
                       process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, url](QProcess::ProcessError error) {
                       if (error != QProcess::FailedToStart) return;
                       ReportNoHandler(url);
                       process->deleteLater();
                     });
    process->start();
  }
};

class QtWindowActivation : public WindowActivation {
 public:
  void BringToFront() override {
    QWidget* active = QApplication::activeWindow();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible() || w->isMinimized()) continue;
      w->raise();
    }
    // The window in front keeps the focus; otherwise the last one raised takes it.
    if (active)
      active->activateWindow();
    else
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->isMinimized() && w->isWindow()) {
          w->activateWindow();
          break;
        }
  }
};

}  // namespace

std::unique_ptr<UrlOpener> MakeQtUrlOpener() { return std::make_unique<QtUrlOpener>(); }
std::unique_ptr<WindowActivation> MakeQtWindowActivation() {
  return std::make_unique<QtWindowActivation>();
}

}  // namespace quillery
