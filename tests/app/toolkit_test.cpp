// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop services that have logic of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <QByteArray>
#include <QtGlobal>

#include "tests/support/scripted_services.h"
#include "tests/support/test_support.h"
#include "toolkit/desktop_service.h"
#include "toolkit/file_dialog_service.h"
#include "toolkit/preferences_store.h"
#include "toolkit/sound_service.h"

namespace quillery::test {
namespace {

TEST(FileDialogFilter, PairsBecomeQtFilters) {
  const std::pair<const char*, const char*> cases[] = {
      {"CSV files|*.csv", "CSV files (*.csv)"},
      {"Images|*.jpg;*.png|All files|*", "Images (*.jpg *.png);;All files (*)"},
      {"", ""},
      // A name that lists its patterns already gets them once, not twice.
      {"Images (*.png;*.jpg;*.jpeg)|*.png;*.jpg;*.jpeg", "Images (*.png *.jpg *.jpeg)"},
      {"Books|*.epub;*.pdf|EPUB|*.epub", "Books (*.epub *.pdf);;EPUB (*.epub)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QtFilterFromPairs(in), out) << in;
}

TEST(OpenUrl, OnlyValidAbsoluteUrlsAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://vel.example/apps", true},
      {"http://127.0.0.1:8080/resources/Quillery_Guide.pdf", true},
      {"file:///tmp/guide.pdf", true},
      {"not a url", false},
      {"", false},
      {"https://", false},
      {"relative/path", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsOpenableUrl(url), ok) << url;
}

TEST(FileManager, WithoutASessionBusTheFallbackRunsAtOnce) {
  // Nothing listens there, so the bus cannot be reached and no file manager answers.
  qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/quillery-test-bus"));
  auto manager = MakeDBusFileManager();
  int fallbacks = 0;
  manager->ShowItem("file:///tmp/a.epub", [&] { ++fallbacks; });
  EXPECT_EQ(fallbacks, 1);
}

TEST(LocalFileUrl, EveryByteOutsideTheUnreservedOnesIsEncoded) {
  EXPECT_EQ(LocalFileUrl("/home/u/Books/A b#1?.epub"), "file:///home/u/Books/A%20b%231%3F.epub");
  EXPECT_EQ(LocalFileUrl("/caf\xc3\xa9/\xe9.pdf"), "file:///caf%C3%A9/%E9.pdf");
}

TEST(Preferences, FileExistenceMarksFirstStartAndMissingKeysReadZero) {
  TempDir dir;
  auto store = MakeSettingsPreferencesStore(dir.file("vel/Quillery.conf"));
  EXPECT_FALSE(store->Exists());
  EXPECT_EQ(store->ReadInteger("Sort"), 0);
  EXPECT_EQ(store->ReadText("WebSite", "fallback"), "fallback");
  EXPECT_FALSE(store->Exists());  // reading creates nothing
  store->WriteInteger("Sort", 4);
  EXPECT_TRUE(store->Exists());
  // Saved in the background: read back at once, and on the disk once the store has ended.
  for (int sort = 1; sort <= 6; ++sort) {
    store->WriteInteger("Sort", sort);
    EXPECT_EQ(store->ReadInteger("Sort"), sort);
  }
  store->WriteInteger("NoWelcome", 1);
  store.reset();
  auto again = MakeSettingsPreferencesStore(dir.file("vel/Quillery.conf"));
  EXPECT_TRUE(again->Exists());
  EXPECT_EQ(again->ReadInteger("Sort"), 6);
  EXPECT_EQ(again->ReadInteger("NoWelcome"), 1);
}

TEST(Preferences, ANonRegularFileInItsPlaceIsLeftAloneAndNothingBlocks) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.conf");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.conf");
  for (const std::string& path : {pipe, dir.file("folder.conf")}) {
    // Run aside, so a read that blocks fails the test instead of hanging it.
    auto run = std::async(std::launch::async, [path] {
      auto store = MakeSettingsPreferencesStore(path);
      std::vector<std::string> seen;
      seen.push_back(store->Exists() ? "exists" : "absent");
      seen.push_back(std::to_string(store->ReadInteger("Sort")));
      store->WriteInteger("Sort", 3);  // kept for the run, in memory
      seen.push_back(std::to_string(store->ReadInteger("Sort")));
      seen.push_back(store->ReadText("WebSite", "fallback"));
      return seen;
    });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a reader stuck on the pipe go, so the process can end.
      ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the settings store blocked on " << path;
    }
    EXPECT_EQ(run.get(), (std::vector<std::string>{"absent", "0", "3", "fallback"})) << path;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.conf")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder.conf")));
  EXPECT_FALSE(PreferencesFileUsable(pipe));
  EXPECT_TRUE(PreferencesFileUsable(dir.file("missing/Quillery.conf")));
}

TEST(Preferences, FileLivesUnderTheConfigFolder) {
  // XDG_CONFIG_HOME has to be set for this test, as a std::string cannot be built from a null
  // pointer.
  EXPECT_EQ(PreferencesFilePath(), std::string(getenv("XDG_CONFIG_HOME")) + "/vel/Quillery.conf");
}

TEST(ScriptedMessages, UnscriptedQuestionsAnswerTheHarmlessWay) {
  ScriptedMessageService m;
  // With no answers scripted, a confirmation gives No, a choice gives its last button (2, or 1
  // when the second title is empty) and an alert stays unticked.
  EXPECT_EQ(m.ShowMessage("Confirmation", "Sure?", MessageKind::Confirmation), kAnswerNo);
  EXPECT_EQ(m.ShowMessage("Error!", "x\n", MessageKind::Error), kAnswerOk);
  EXPECT_EQ(m.ShowChoice("m", "i", 2, "First", "Second"), 2);
  EXPECT_EQ(m.ShowChoice("m", "i", 2, "Only", ""), 1);
  EXPECT_FALSE(m.ShowAlert("m", "i", "Don't show"));
  m.answers = {kAnswerOk};  // anything but Yes counts as No
  EXPECT_EQ(m.ShowMessage("Confirmation", "Sure?", MessageKind::Confirmation), kAnswerNo);
  // All six calls were recorded, whether scripted or not.
  EXPECT_EQ(m.boxes.size(), 6u);
}

// Without anything to play on, the sound service stays silent instead of letting the ALSA
// backend print its errors for every sound.
TEST(Sounds, OutputIsFoundOnlyWhereSomethingCanPlay) {
  TempDir dir;
  const std::string dev = dir.file("snd");
  const std::string runtime = dir.file("run");
  std::filesystem::create_directories(dev);
  std::filesystem::create_directories(runtime + "/pulse");
  EXPECT_FALSE(SoundOutputPresent(dev, runtime, false));
  EXPECT_FALSE(SoundOutputPresent(dir.file("none"), "", false));
  EXPECT_TRUE(SoundOutputPresent(dev, "", true));
  WriteFile(dev + "/controlC0", "");
  EXPECT_FALSE(SoundOutputPresent(dev, runtime, false));
  WriteFile(dev + "/pcmC0D0p", "");
  EXPECT_TRUE(SoundOutputPresent(dev, "", false));
  WriteFile(runtime + "/pulse/native", "");
  EXPECT_TRUE(SoundOutputPresent(dir.file("none"), runtime, false));
}

}  // namespace
}  // namespace quillery::test
