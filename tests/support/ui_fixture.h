// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fresh shell's context for each test of a feature's window half: scripted boxes, recorded
// sounds and links, preferences and the catalogue in a temporary folder, and the hooks the app
// would install recorded instead. It links the toolkit and nothing above it, so a feature whose
// code calls into the app fails to link its tests. The event loop is driven by hand with Pump().
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scripted_services.h"
#include "tests/support/test_support.h"
#include "toolkit/shell_context.h"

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

// Runs the posted events and queued calls until none are left (or the time is up).
void PumpEvents(int maxMs = 2000);
// Pumps until the condition holds; false when the time ran out first.
bool PumpEventsUntil(const std::function<bool()>& done, int maxMs = 20000);

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void Pump(int maxMs = 2000) { PumpEvents(maxMs); }
  static bool PumpUntil(const std::function<bool()>& done, int maxMs = 20000) {
    return PumpEventsUntil(done, maxMs);
  }
  // Puts rows into the catalogue file (before it is opened): n books titled "Book 001"... .
  void AddBooks(int n, const std::string& type = "epub");
  // Opens the catalogue file as the shell's one connection; true when it opened.
  bool OpenCatalogue();
  // The books in the catalogue, counted on the shell's connection (-1 when it cannot be read).
  static long long BookCount();
  std::string PreferencesPath() const;

  // A temporary folder and the scripted services in a context made fresh by the caller.
  void InstallServices();

  std::unique_ptr<TempDir> dir;
  ScriptedMessageService* messages = nullptr;
  RecordingSoundService* sounds = nullptr;
  RecordingUrlOpener* urls = nullptr;
  RecordingFileManager* fileManager = nullptr;
  ScriptedFileDialogService* dialogs = nullptr;
  int quitStatus = -1;

  // What the features asked of the app: rebuilds of the main window (each also runs
  // `onRebuild`, a stand-in for the app's own), refreshes of the menu items, cover clicks and
  // internal events.
  int rebuilds = 0;
  std::function<void()> onRebuild;
  int menuRefreshes = 0;
  std::vector<std::pair<std::int64_t, bool>> coverClicks;
  std::vector<int> events;
};

}  // namespace quillery::test
