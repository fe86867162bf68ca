// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>

#include <QSettings>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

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

bool PreferencesFileUsable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode);
}

namespace {

// Reads and writes the settings file while it is a regular file or not there yet. Anything else
// in its place (a pipe would block the first read for ever, a folder cannot be read) is left
// alone: the settings then live in memory for this run, as on a first start.
//
// A write is handed to a thread of the store's own, which saves the file (QSettings syncs it to
// the disk, which on a busy disk takes the better part of a second) with a QSettings of its own;
// until it has, reads answer the value written. The store's end waits for every write to be
// saved.
class SettingsPreferencesStore : public PreferencesStore {
 public:
  explicit SettingsPreferencesStore(const std::string& path)
      : pathText_(path), path_(QString::fromStdString(path)) {}

  ~SettingsPreferencesStore() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  bool Exists() const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wrote_) return true;
    }
    struct stat st {};
    return ::stat(pathText_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  int ReadInteger(const std::string& key) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = pending_.find(key); it != pending_.end()) return it->second;
    }
    QSettings* settings = Settings();
    if (!settings) {
      auto it = memory_.find(key);
      return it == memory_.end() ? 0 : it->second.toInt();
    }
    settings->sync();  // another run, a hand edit or our writer may have changed the file
    bool ok = false;
    int v = settings->value(QString::fromStdString(key)).toInt(&ok);
    return ok ? v : 0;
  }

  void WriteInteger(const std::string& key, int value) override {
    if (!PreferencesFileUsable(pathText_)) {
      memory_[key] = value;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[key] = value;
      wrote_ = true;
      if (!writer_.joinable()) writer_ = std::thread([this] { Write(); });
    }
    wake_.notify_all();
  }

  void Flush() override {
    std::unique_lock<std::mutex> lock(mutex_);
    saved_.wait(lock, [this] { return pending_.empty(); });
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

  // The writer: saves what waits, then forgets each value that was not written again meanwhile.
  void Write() {
    std::unique_ptr<QSettings> settings;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopped, everything saved
      const std::map<std::string, int> batch = pending_;
      lock.unlock();
      if (PreferencesFileUsable(pathText_)) {
        if (!settings) settings = std::make_unique<QSettings>(path_, QSettings::IniFormat);
        settings->sync();  // what others wrote since, kept
        for (const auto& [key, value] : batch)
          settings->setValue(QString::fromStdString(key), value);
        settings->sync();
      }
      lock.lock();
      for (const auto& [key, value] : batch)
        if (auto it = pending_.find(key); it != pending_.end() && it->second == value)
          pending_.erase(it);
      saved_.notify_all();
    }
  }

  std::string pathText_;
  QString path_;
  std::unique_ptr<QSettings> settings_;  // the main thread's, for reading
  std::map<std::string, QVariant> memory_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable saved_;
  std::map<std::string, int> pending_;  // written, not saved yet
  bool wrote_ = false;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace

std::unique_ptr<PreferencesStore> MakeSettingsPreferencesStore(const std::string& path) {
  return std::make_unique<SettingsPreferencesStore>(path);
}

}  // namespace quillery
