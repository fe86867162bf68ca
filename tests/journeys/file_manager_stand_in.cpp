// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the desktop's file manager on the journey's own session bus: it takes the
// name org.freedesktop.FileManager1, writes each ShowItems call as a line "ShowItems URI..." to
// the log file given as its argument, and touches "<log>.ready" once the name is its own.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <cstdio>

class FileManagerStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit FileManagerStandIn(QString log) : log_(std::move(log)) {}

 public slots:
  void ShowItems(const QStringList& uris, const QString& startupId) {
    Q_UNUSED(startupId);
    QFile file(log_);
    if (!file.open(QIODevice::Append)) return;
    file.write("ShowItems " + uris.join(' ').toUtf8() + "\n");
  }
  void ShowFolders(const QStringList& uris, const QString& startupId) {
    Q_UNUSED(startupId);
    QFile file(log_);
    if (!file.open(QIODevice::Append)) return;
    file.write("ShowFolders " + uris.join(' ').toUtf8() + "\n");
  }

 private:
  QString log_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
    return 2;
  }
  const QString log = QString::fromLocal8Bit(argv[1]);
  FileManagerStandIn standIn(log);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/FileManager1", &standIn,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.FileManager1")) {
    std::fprintf(stderr, "cannot take the file manager's name: %s\n",
                 bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  QFile ready(log + ".ready");
  if (!ready.open(QIODevice::WriteOnly)) return 1;
  ready.close();
  return app.exec();
}

#include "file_manager_stand_in.moc"
