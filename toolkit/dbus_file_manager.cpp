// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>

#include "toolkit/desktop_service.h"

namespace quillery {
namespace {

// A file manager that does not answer within this time is taken for none, so the folder is
// opened instead of nothing happening.
constexpr int kAnswerTimeoutMs = 5000;

class DBusFileManager : public FileManager {
 public:
  void ShowItem(const std::string& fileUrl, std::function<void()> noAnswer) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      if (noAnswer) noAnswer();
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromStdString(fileUrl)} << QString();
    // Asked without waiting: a file manager that is slow to start must not freeze the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kAnswerTimeoutMs), &context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                     [noAnswer = std::move(noAnswer)](QDBusPendingCallWatcher* w) {
                       const bool failed = w->isError();
                       w->deleteLater();
                       if (failed && noAnswer) noAnswer();
                     });
  }

 private:
  // Owns the calls still waiting; they go with the service, unanswered.
  QObject context_;
};

}  // namespace

std::unique_ptr<FileManager> MakeDBusFileManager() { return std::make_unique<DBusFileManager>(); }

}  // namespace quillery
