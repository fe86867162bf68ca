// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One running app per catalogue. A second start for the same catalogue hands its books and
// folders to the running one, which comes to the front and adds them, and ends at once; a
// start for another catalogue is an app of its own.
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QLocalServer;

namespace quillery {

// The socket's full path: under the user's runtime folder, named from the user and a hash of
// the catalogue's canonical path.
QString InstanceSocketPath(const QString& catalogPath);

enum class HandOff {
  Taken,        // the running app has the files: this start ends, status 0
  NoneRunning,  // nobody listens: this start becomes the running app
  NoAnswer,     // an app holds the socket but did not take the files in time
};

// Tries to give the files (absolute paths) to the app running on this catalogue.
HandOff HandToRunningInstance(const QString& catalogPath, const QStringList& files);

// Listens for later starts on the catalogue. A socket left by a crashed run (nobody answers
// on it) is replaced. Each later start's files go to `received` on the main thread, after the
// start has been answered.
class InstanceServer : public QObject {
 public:
  InstanceServer(const QString& catalogPath, std::function<void(const QStringList&)> received);
  ~InstanceServer() override;
  bool listening() const;

 private:
  void Accept();
  QLocalServer* server_;
  std::function<void(const QStringList&)> received_;
};

}  // namespace quillery
