// SPDX-License-Identifier: GPL-3.0-or-later
// The report actions as the running app runs them: quitting in the middle of a job, emptying
// the catalogue and the window built again, and the update check ended with the shell.
#include <QAction>
#include <QSettings>
#include <QTimer>
#include <filesystem>

#include "../reports/local_http_server.h"
#include "../reports/report_ui_support.h"
#include "app/dispatch.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "catalog/catalog_database.h"
#include "reports/catalog_maintenance.h"
#include "reports/ui/report_actions.h"
#include "reports/ui/report_job.h"
#include "reports/ui/update_checker.h"
#include "tests/app/shell_fixture.h"
#include "toolkit/catalogue_wait.h"

namespace quillery::test {
namespace {

class ReportFlowTest : public ShellTest {
 protected:
  // A later start (no welcome) with the maker's site at the address given.
  void StartWith(int books, const std::string& site = "http://127.0.0.1:9") {
    {
      QSettings s(QString::fromStdString(PreferencesPath()), QSettings::IniFormat);
      s.setValue("NoWelcome", 1);
      s.setValue("Sort", 1);
      s.setValue("WebSite", QString::fromStdString(site));
    }
    if (books > 0) AddBooks(books);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(messages->boxes.empty());
  }
};

// Quitting in the middle of an export stops it: the connection closes after the job's thread
// has ended, nothing is said, and no file (nor a temporary one) is left.
TEST_F(ReportFlowTest, QuittingDuringAnExportLeavesNoFile) {
  StartWith(40);
  SlowJobs slow(50000);
  const std::string target = dir->file("out.json");
  dialogs->answers = {target};
  QTimer quit;
  quit.setInterval(10);
  QObject::connect(&quit, &QTimer::timeout, [&] {
    if (JobWindow()) {
      quit.stop();
      Shutdown();
    }
  });
  quit.start();
  ExportJson(Catalogue());
  quit.stop();
  EXPECT_TRUE(Shell().shutDown);
  EXPECT_EQ(quitStatus, 0);
  EXPECT_FALSE(ReportJobRunning());
  EXPECT_TRUE(messages->boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(target));
  for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qy_")) << e.path();
  }
}

TEST_F(ReportFlowTest, ClearingAsksAfterTheNoticeAndRebuildsEmpty) {
  StartWith(4);
  std::vector<std::string> soundsAtQuestion;
  messages->onShow = [&](const RecordedBox&) { soundsAtQuestion = sounds->played; };
  messages->answers = {kAnswerNo};
  ClearCatalog(Catalogue());
  EXPECT_EQ(soundsAtQuestion, std::vector<std::string>{"notice"});
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Confirmation");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::DestructiveConfirmation);
  EXPECT_EQ(messages->boxes[0].text,
            "Doing this will permanently delete all of the entries in your Book Catalog, "
            "including metadata and cover thumbnails.\n\nAre you sure you want to continue?\n");
  EXPECT_EQ(BookCount(), 4);

  messages->answers = {kAnswerYes};
  ClearCatalog(Catalogue());
  Pump();
  EXPECT_EQ(BookCount(), 0);
  EXPECT_EQ(messages->boxes.size(), 2u);
  ASSERT_NE(TheMainWindow(), nullptr);
  EXPECT_EQ(Browse().viewCount, 0);
  EXPECT_FALSE(TheMainWindow()->menuItem(103)->isEnabled());
  EXPECT_FALSE(TheMainWindow()->menuItem(108)->isEnabled());
}

// Emptying that fails says why in SQLite's words; the window still shows what the table holds.
// Held by another program, it waits and asks; Yes after the lock is gone empties it.
TEST_F(ReportFlowTest, ClearingThatFailsSaysWhyAndWaitsForAnotherProgram) {
  StartWith(3);
  ASSERT_TRUE(Shell().db()->execute(
      "CREATE TRIGGER refuse BEFORE DELETE ON books BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  messages->answers = {kAnswerYes};
  ClearCatalog(Catalogue());
  Pump();
  ASSERT_EQ(messages->boxes.size(), 2u);
  EXPECT_EQ(messages->boxes[1].kind, MessageKind::Error);
  EXPECT_EQ(messages->boxes[1].text, "Could not delete the books: refused\n");
  EXPECT_EQ(BookCount(), 3);
  EXPECT_EQ(Browse().viewCount, 3);
  ASSERT_TRUE(Shell().db()->execute("DROP TRIGGER refuse;"));

  messages->boxes.clear();
  auto other = std::make_unique<OtherProgramLock>(Shell().databasePath);
  messages->onShow = [&](const RecordedBox& box) {
    if (box.text == kCatalogueInUseQuestion) other->Release();
  };
  messages->answers = {kAnswerYes, kAnswerYes};
  ClearCatalog(Catalogue());
  Pump();
  EXPECT_EQ(messages->Texts(), (std::vector<std::string>{kClearQuestion, kCatalogueInUseQuestion}));
  EXPECT_EQ(BookCount(), 0);
  EXPECT_EQ(Browse().viewCount, 0);
}

// Quitting, or the next test, while the site has not answered yet: the check ends with the
// shell, and its late answer reaches no shell at all.
TEST_F(ReportFlowTest, ReleasingTheShellEndsACheckInFlight) {
  LocalHttpServer server;
  server.route("/resources/Quillery.udt", {200, "Quillery 9.99\n", "", false, true});
  StartWith(1, server.base());
  CheckForUpdates();
  ASSERT_TRUE(PumpUntil([&] { return server.requests().size() == 1; }, 10000));
  ASSERT_TRUE(UpdateCheckInFlight());
  ResetShell();
  EXPECT_FALSE(UpdateCheckInFlight());

  // A fresh shell with scripted boxes, then the site answers after all.
  SetUp();
  server.release();
  ASSERT_TRUE(PumpUntil([] { return !UpdateCheckInFlight(); }, 10000));
  EXPECT_TRUE(messages->boxes.empty());
  EXPECT_TRUE(sounds->played.empty());
}

}  // namespace
}  // namespace quillery::test
