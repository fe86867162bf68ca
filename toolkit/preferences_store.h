// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The per-user preferences: the integers "NoWelcome" and "Sort", plus a few texts with
// defaults (the maker's web site and donation page). The store's file not existing yet is how
// a first start is recognised.
#include <memory>
#include <string>

namespace quillery {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  // Whether the store's file exists on disk.
  virtual bool Exists() const = 0;
  // 0 for a key that is not stored.
  virtual int ReadInteger(const std::string& key) = 0;
  // Read back at once and saved to the file in the background (every write is saved before the
  // store ends); a store that cannot be written is not reported.
  virtual void WriteInteger(const std::string& key, int value) = 0;
  // Waits until every value written so far is saved.
  virtual void Flush() = 0;
  virtual std::string ReadText(const std::string& key, const std::string& fallback) = 0;
};

// $XDG_CONFIG_HOME/vel/Quillery.conf, with ~/.config when XDG_CONFIG_HOME is unset or empty.
std::string PreferencesFilePath();

// Whether the settings file may be read and written: not there yet, or a regular file (through
// links). A pipe, a folder or a device in its place is never opened.
bool PreferencesFileUsable(const std::string& path);

// Over that file while it is usable; otherwise the values live in memory for the run and the
// store reads as not existing.
std::unique_ptr<PreferencesStore> MakeSettingsPreferencesStore(
    const std::string& path = PreferencesFilePath());

}  // namespace quillery
