// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>

#include "toolkit/file_dialog_service.h"
#include "toolkit/preferences_store.h"

namespace quillery {

std::string QtFilterFromPairs(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split('|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& p : patterns) p = p.trimmed();
    // A name may carry its own list of patterns, «Images (*.png;*.jpg)»: the dialog shows the
    // list once, in its own form.
    QString name = parts[i].trimmed();
    static const QRegularExpression ownList(R"(\s*\([^()]*\*[^()]*\)$)");
    name.remove(ownList);
    out << name + " (" + patterns.join(' ') + ")";
  }
  if (parts.size() % 2 == 1 && !parts.back().isEmpty()) out << parts.back();
  return out.join(";;").toStdString();
}

namespace {

// Dialogs open where the user last chose a file, remembered in the settings file, and in the
// home folder before that; never in the program's own folder, which is the working folder.
class QtFileDialogService : public FileDialogService {
 public:
  std::string OpenFile(const std::string& title, const std::string& filter) override {
    const QString path = QFileDialog::getOpenFileName(
        QApplication::activeWindow(), QString::fromStdString(title), StartFolder(),
        QString::fromStdString(QtFilterFromPairs(filter)));
    Remember(path);
    return path.toStdString();
  }

  std::string SaveFile(const std::string& title, const std::string& defaultName,
                       const std::string& filter) override {
    // An absolute defaultName overrides the start folder, because filePath returns it unchanged.
    const QString path = QFileDialog::getSaveFileName(
        QApplication::activeWindow(), QString::fromStdString(title),
        QDir(StartFolder()).filePath(QString::fromStdString(defaultName)),
        QString::fromStdString(QtFilterFromPairs(filter)));
    Remember(path);
    return path.toStdString();
  }

  std::vector<std::string> OpenFiles(const std::string& title, const std::string& filter) override {
    const QStringList paths = QFileDialog::getOpenFileNames(
        QApplication::activeWindow(), QString::fromStdString(title), StartFolder(),
        QString::fromStdString(QtFilterFromPairs(filter)));
    std::vector<std::string> out;
    for (const QString& p : paths) out.push_back(p.toStdString());
    if (!paths.isEmpty()) Remember(paths.front());
    return out;
  }

  std::string OpenFolder(const std::string& title) override {
    const QString folder = QFileDialog::getExistingDirectory(
        QApplication::activeWindow(), QString::fromStdString(title), StartFolder());
    // The next dialog opens where this folder is, not inside it.
    Remember(folder);
    return folder.toStdString();
  }

 private:
  static QSettings Settings() {
    return QSettings(QString::fromStdString(PreferencesFilePath()), QSettings::IniFormat);
  }

  static QString StartFolder() {
    if (!PreferencesFileUsable(PreferencesFilePath())) return QDir::homePath();
    QString last = Settings().value(kLastFolderKey).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
  }

  static void Remember(const QString& chosen) {
    if (chosen.isEmpty() || !PreferencesFileUsable(PreferencesFilePath())) return;
    QSettings settings = Settings();
    settings.setValue(kLastFolderKey, QFileInfo(chosen).absolutePath());
    settings.sync();
  }
};

}  // namespace

std::unique_ptr<FileDialogService> MakeQtFileDialogService() {
  return std::make_unique<QtFileDialogService>();
}

}  // namespace quillery
