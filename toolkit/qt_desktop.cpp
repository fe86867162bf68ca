// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QWidget>

#include "toolkit/desktop_service.h"

namespace quillery {

bool IsOpenableUrl(const std::string& url) {
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.isRelative()) return false;
  if (u.isLocalFile()) return !u.toLocalFile().isEmpty();
  return !u.host().isEmpty();
}

namespace {

class QtUrlOpener : public UrlOpener {
 public:
  void OpenUrl(const std::string& url) override {
    if (!IsOpenableUrl(url)) return;
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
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
    if (active) active->activateWindow();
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
