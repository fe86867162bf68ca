// The desktop services that have logic of their own.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "tests/support/scripted_services.h"
#include "tests/support/test_support.h"
#include "toolkit/desktop_service.h"
#include "toolkit/file_dialog_service.h"
#include "toolkit/preferences_store.h"

namespace quillery::test {
namespace {

TEST(FileDialogFilter, PairsBecomeQtFilters) {
  const std::pair<const char*, const char*> cases[] = {
      {"CSV files|*.csv", "CSV files (*.csv)"},
      {"Images|*.jpg;*.png|All files|*", "Images (*.jpg *.png);;All files (*)"},
      {"", ""},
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

}  // namespace
}  // namespace quillery::test
