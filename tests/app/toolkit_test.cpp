// The desktop services that have logic of their own.
#include <gtest/gtest.h>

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

TEST(Preferences, FileExistenceMarksFirstStartAndMissingKeysReadZero) {
  TempDir dir;
  auto store = MakeSettingsPreferencesStore(dir.file("vel/Quillery.conf"));
  EXPECT_FALSE(store->Exists());
  EXPECT_EQ(store->ReadInteger("Sort"), 0);
  EXPECT_EQ(store->ReadText("WebSite", "fallback"), "fallback");
  EXPECT_FALSE(store->Exists());  // reading creates nothing
  store->WriteInteger("Sort", 4);
  EXPECT_TRUE(store->Exists());
  EXPECT_EQ(MakeSettingsPreferencesStore(dir.file("vel/Quillery.conf"))->ReadInteger("Sort"), 4);
}

TEST(Preferences, FileLivesUnderTheConfigFolder) {
  EXPECT_EQ(PreferencesFilePath(), std::string(getenv("XDG_CONFIG_HOME")) + "/vel/Quillery.conf");
}

TEST(ScriptedMessages, UnscriptedQuestionsAnswerTheHarmlessWay) {
  ScriptedMessageService m;
  EXPECT_EQ(m.ShowMessage("Confirmation", "Sure?", MessageKind::Confirmation), kAnswerNo);
  EXPECT_EQ(m.ShowMessage("Error!", "x\n", MessageKind::Error), kAnswerOk);
  EXPECT_EQ(m.ShowChoice("m", "i", 2, "First", "Second"), 2);
  EXPECT_EQ(m.ShowChoice("m", "i", 2, "Only", ""), 1);
  EXPECT_FALSE(m.ShowAlert("m", "i", "Don't show"));
  m.answers = {kAnswerOk};  // anything but Yes counts as No
  EXPECT_EQ(m.ShowMessage("Confirmation", "Sure?", MessageKind::Confirmation), kAnswerNo);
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
