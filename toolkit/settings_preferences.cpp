/*
 * Keeps the preferences in one INI file through a single QSettings object. Integers are synced
 * with the disk on each read and write, while texts come from what that object already holds.
 */
#include <QFileInfo>
#include <QSettings>
#include <cstdlib>

#include "toolkit/preferences_store.h"

namespace quillery {

std::string PreferencesFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // With HOME as /home/u the result is /home/u/.config/vel/Quillery.conf.
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/vel/Quillery.conf";
}

namespace {

class SettingsPreferencesStore : public PreferencesStore {
 public:
  explicit SettingsPreferencesStore(const std::string& path)
      : path_(QString::fromStdString(path)), settings_(path_, QSettings::IniFormat) {}

  // Looks at the disk, so a first start has to be detected before WriteInteger, whose sync creates
  // the file.
  bool Exists() const override { return QFileInfo::exists(path_); }

  int ReadInteger(const std::string& key) override {
    settings_.sync();  // another run or a hand edit may have changed the file
    bool ok = false;
    int v = settings_.value(QString::fromStdString(key)).toInt(&ok);
    // A stored text that is not a number reads as 0, just like a missing key.
    return ok ? v : 0;
  }

  void WriteInteger(const std::string& key, int value) override {
    settings_.setValue(QString::fromStdString(key), value);
    settings_.sync();
  }

  std::string ReadText(const std::string& key, const std::string& fallback) override {
    QVariant v = settings_.value(QString::fromStdString(key));
    // Invalid means the key is absent; a stored empty text is returned as it is, without the
    // fallback.
    if (!v.isValid()) return fallback;
    return v.toString().toStdString();
  }

 private:
  // Must stay declared before settings_, which is constructed from it.
  QString path_;
  QSettings settings_;
};

}  // namespace

std::unique_ptr<PreferencesStore> MakeSettingsPreferencesStore(const std::string& path) {
  return std::make_unique<SettingsPreferencesStore>(path);
}

}  // namespace quillery
