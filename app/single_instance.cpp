// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/single_instance.h"

#include <pwd.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>

namespace quillery {

namespace {

// What a later start sends: a marker, then its files.
constexpr quint32 kMagic = 0x51594C31;  // "QYL1"
constexpr char kTaken = 'K';
// A running app answers from its event loop; even one busy with a modal box does so at once.
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;

QString UserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name)
    return QString::fromLocal8Bit(pw->pw_name);
  return QString::number(::getuid());
}

// The catalogue file need not exist yet (a first start): its folder's canonical path then.
QString CanonicalCatalogPath(const QString& path) {
  const QFileInfo info(path);
  if (QString c = info.canonicalFilePath(); !c.isEmpty()) return c;
  if (const QString folder = info.absoluteDir().canonicalPath(); !folder.isEmpty())
    return folder + "/" + info.fileName();
  return QDir::cleanPath(info.absoluteFilePath());
}

QString RuntimeFolder() {
  const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QFileInfo(QString::fromLocal8Bit(xdg)).isDir())
    return QString::fromLocal8Bit(xdg);
  // Made for the user only, when the session has none.
  const QString fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return fallback.isEmpty() ? QDir::tempPath() : fallback;
}

}  // namespace

QString InstanceSocketPath(const QString& catalogPath) {
  const QByteArray hash = QCryptographicHash::hash(CanonicalCatalogPath(catalogPath).toUtf8(),
                                                   QCryptographicHash::Sha256)
                              .toHex()
                              .left(20);
  QString user = UserName();
  user.replace(QRegularExpression("[^A-Za-z0-9_.-]"), "_");
  return RuntimeFolder() + "/quillery-" + user + "-" + QString::fromLatin1(hash) + ".socket";
}

HandOff HandToRunningInstance(const QString& catalogPath, const QStringList& files) {
  QLocalSocket socket;
  socket.connectToServer(InstanceSocketPath(catalogPath));
  if (!socket.waitForConnected(kConnectMs)) return HandOff::NoneRunning;
  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    out << kMagic << files;
  }
  socket.write(message);
  if (!socket.waitForBytesWritten(kAnswerMs)) return HandOff::NoAnswer;
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(kAnswerMs)) return HandOff::NoAnswer;
  char answer = 0;
  socket.getChar(&answer);
  return answer == kTaken ? HandOff::Taken : HandOff::NoAnswer;
}

InstanceServer::InstanceServer(const QString& catalogPath,
                               std::function<void(const QStringList&)> received)
    : server_(new QLocalServer(this)), received_(std::move(received)) {
  const QString path = InstanceSocketPath(catalogPath);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    // A socket file with nobody answering on it is what a crashed run leaves.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (!probe.waitForConnected(kConnectMs / 4)) {
      QLocalServer::removeServer(path);
      server_->listen(path);
    }
  }
  connect(server_, &QLocalServer::newConnection, this, [this] { Accept(); });
}

InstanceServer::~InstanceServer() { server_->close(); }

bool InstanceServer::listening() const { return server_->isListening(); }

void InstanceServer::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      QDataStream in(socket);
      in.startTransaction();
      quint32 magic = 0;
      QStringList files;
      in >> magic >> files;
      if (!in.commitTransaction()) return;  // the rest is still on its way
      if (magic != kMagic) {
        socket->abort();
        return;
      }
      socket->putChar(kTaken);
      socket->flush();
      socket->disconnectFromServer();
      // Answered first: the start that sent them ends while the files are being added.
      QMetaObject::invokeMethod(
          this, [this, files] { received_(files); }, Qt::QueuedConnection);
    });
  }
}

}  // namespace quillery
