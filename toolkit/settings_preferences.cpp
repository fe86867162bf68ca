// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>

#include <QSettings>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "toolkit/preferences_store.h"

namespace quillery {

std::string PreferencesFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/vel/Quillery.conf";
}

bool PreferencesFileUsable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode);
}

namespace {

// Reads and writes the settings file while it is a regular file or not there yet. Anything else
// in its place (a pipe would block the first read for ever, a folder cannot be read) is left
// alone: the settings then live in memory for this run, as on a first start.
class SettingsPreferencesStore : public PreferencesStore {
 public:
  explicit SettingsPreferencesStore(const std::string& path)
      : pathText_(path), path_(QString::fromStdString(path)) {}

  bool Exists() const override {
    struct stat st {};
    return ::stat(pathText_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  int ReadInteger(const std::string& key) override {
    QSettings* settings = Settings();
    if (!settings) {
      auto it = memory_.find(key);
      return it == memory_.end() ? 0 : it->second.toInt();
    }
    settings->sync();  // another run or a hand edit may have changed the file
    bool ok = false;
    int v = settings->value(QString::fromStdString(key)).toInt(&ok);
    return ok ? v : 0;
  }

  void WriteInteger(const std::string& key, int value) override {
    QSettings* settings = Settings();
    if (!settings) {
      memory_[key] = value;
      return;
    }
    settings->setValue(QString::fromStdString(key), value);
    settings->sync();
  }

  std::string ReadText(const std::string& key, const std::string& fallback) override {
    QSettings* settings = Settings();
    QVariant v = settings ? settings->value(QString::fromStdString(key)) : QVariant();
    if (!settings) {
      auto it = memory_.find(key);
      if (it != memory_.end()) v = it->second;
    }
    if (!v.isValid()) return fallback;
    return v.toString().toStdString();
  }

 private:
  // Checked before every use: QSettings reads the file when made and on each sync.
  QSettings* Settings() {
    if (!PreferencesFileUsable(pathText_)) return nullptr;
    if (!settings_) settings_ = std::make_unique<QSettings>(path_, QSettings::IniFormat);
    return settings_.get();
  }

  std::string pathText_;
  QString path_;
  std::unique_ptr<QSettings> settings_;
  std::map<std::string, QVariant> memory_;
};

}  // namespace

std::unique_ptr<PreferencesStore> MakeSettingsPreferencesStore(const std::string& path) {
  return std::make_unique<SettingsPreferencesStore>(path);
}

}  // namespace quillery
