// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fresh shell for each test: scripted boxes, recorded sounds and links, preferences and the
// catalogue in a temporary folder. The event loop is driven by hand with Pump().
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_state.h"
#include "browse/ui/browse_state.h"
#include "tests/support/scripted_services.h"
#include "tests/support/test_support.h"

struct sqlite3;

namespace quillery::test {

// Another program on the catalogue file: a connection of its own in the middle of
// "BEGIN IMMEDIATE", holding the write lock until Release().
class OtherProgramLock {
 public:
  explicit OtherProgramLock(const std::string& path);
  ~OtherProgramLock() { Release(); }
  OtherProgramLock(const OtherProgramLock&) = delete;
  OtherProgramLock& operator=(const OtherProgramLock&) = delete;
  bool held() const { return db_ != nullptr; }
  // Commits what `sql` did under the lock (nothing by default) and closes.
  void Release(const std::string& sql = "");

 private:
  sqlite3* db_ = nullptr;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the posted events and queued calls until none are left (or the time is up).
  static void Pump(int maxMs = 2000);
  // Pumps until the condition holds; false when the time ran out first.
  static bool PumpUntil(const std::function<bool()>& done, int maxMs = 20000);
  // Puts rows into the catalogue file before start-up: n books titled "Book 001"... .
  void AddBooks(int n, const std::string& type = "epub");
  // StartUp with the fixture's services; true when the catalogue opened.
  bool Start();
  std::string PreferencesPath() const;

  std::unique_ptr<TempDir> dir;
  ScriptedMessageService* messages = nullptr;
  RecordingSoundService* sounds = nullptr;
  RecordingUrlOpener* urls = nullptr;
  RecordingFileManager* fileManager = nullptr;
  ScriptedFileDialogService* dialogs = nullptr;
  int quitStatus = -1;
};

}  // namespace quillery::test
