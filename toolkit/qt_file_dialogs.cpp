#include <QApplication>
#include <QFileDialog>
#include <QStringList>

#include "toolkit/file_dialog_service.h"

namespace quillery {

std::string QtFilterFromPairs(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split('|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& p : patterns) p = p.trimmed();
    out << parts[i] + " (" + patterns.join(' ') + ")";
  }
  if (parts.size() % 2 == 1 && !parts.back().isEmpty()) out << parts.back();
  return out.join(";;").toStdString();
}

namespace {

class QtFileDialogService : public FileDialogService {
 public:
  std::string OpenFile(const std::string& title, const std::string& filter) override {
    QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(),
                                                QString::fromStdString(title), QString(),
                                                QString::fromStdString(QtFilterFromPairs(filter)));
    return path.toStdString();
  }

  std::string SaveFile(const std::string& title, const std::string& defaultName,
                       const std::string& filter) override {
    QString path = QFileDialog::getSaveFileName(
        QApplication::activeWindow(), QString::fromStdString(title),
        QString::fromStdString(defaultName), QString::fromStdString(QtFilterFromPairs(filter)));
    return path.toStdString();
  }

  std::vector<std::string> OpenFiles(const std::string& title,
                                     const std::string& filter) override {
    const QStringList paths = QFileDialog::getOpenFileNames(
        QApplication::activeWindow(), QString::fromStdString(title), QString(),
        QString::fromStdString(QtFilterFromPairs(filter)));
    std::vector<std::string> out;
    for (const QString& p : paths) out.push_back(p.toStdString());
    return out;
  }

  std::string OpenFolder(const std::string& title) override {
    return QFileDialog::getExistingDirectory(QApplication::activeWindow(),
                                             QString::fromStdString(title))
        .toStdString();
  }
};

}  // namespace

std::unique_ptr<FileDialogService> MakeQtFileDialogService() {
  return std::make_unique<QtFileDialogService>();
}

}  // namespace quillery
