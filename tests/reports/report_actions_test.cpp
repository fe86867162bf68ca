// SPDX-License-Identifier: GPL-3.0-or-later
// The File and Housekeeping menu actions over the shell's context with scripted boxes and
// dialogs, without the app: what they ask of it goes through the recorded hooks.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <vector>

#include "catalog/catalog_database.h"
#include "generated/version.h"
#include "local_http_server.h"
#include "report_ui_support.h"
#include "reports/catalog_maintenance.h"
#include "reports/ui/analytics_window.h"
#include "reports/ui/report_actions.h"
#include "reports/ui/report_job.h"
#include "reports/ui/update_checker.h"
#include "tests/support/ui_fixture.h"
#include "toolkit/catalogue_wait.h"

namespace quillery::test {
namespace {

class ReportActionsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The app hands the update check's two answers back to the reports' own announcements.
    Hooks().dispatchEvent = [this](int code, std::int64_t, std::int64_t) {
      events.push_back(code);
      if (code == kUpdateAvailable) AnnounceNewVersion();
      if (code == kUpToDate) AnnounceUpToDate();
    };
  }
  void TearDown() override {
    // Their threads post to the shell's context: they end before it goes.
    StopReportJob();
    StopUpdateCheck();
    UiTest::TearDown();
  }
  // The catalogue opened, with the maker's site at the address given.
  void StartWith(int books, const std::string& site = "http://127.0.0.1:9") {
    {
      QSettings s(QString::fromStdString(PreferencesPath()), QSettings::IniFormat);
      s.setValue("WebSite", QString::fromStdString(site));
    }
    if (books > 0) AddBooks(books);
    ASSERT_TRUE(OpenCatalogue());
  }
  static CatalogDatabase* Db() { return Shell().db(); }
};

// Records the codes of the internal events the app dispatches, passing each on.
struct DispatchedCodes {
  DispatchedCodes() : previous(Hooks().dispatchEvent) {
    Hooks().dispatchEvent = [this](int code, std::int64_t type, std::int64_t data) {
      codes.push_back(code);
      if (previous) previous(code, type, data);
    };
  }
  ~DispatchedCodes() { Hooks().dispatchEvent = previous; }
  DispatchedCodes(const DispatchedCodes&) = delete;
  DispatchedCodes& operator=(const DispatchedCodes&) = delete;
  std::function<void(int, std::int64_t, std::int64_t)> previous;
  std::vector<int> codes;
};

TEST_F(ReportActionsTest, ExportsWriteTheChosenFileAndSayWhere) {
  StartWith(3);
  const struct {
    void (*action)(CatalogDatabase*);
    const char* title;
    const char* filter;
    const char* chosen;
    const char* written;
    const char* suffix;
  } cases[] = {
      {ExportCsv, "Export Book Catalog as CSV", "CSV Files|*.csv|All Files|*.*", "Catalog",
       "Catalog.csv", ""},
      {ExportJson, "Export Book Catalog as JSON", "JSON Files|*.json|All Files|*.*", "Books.JSON",
       "Books.JSON", "\n"},
  };
  for (const auto& c : cases) {
    messages->boxes.clear();
    dialogs->calls.clear();
    dialogs->answers = {dir->file(c.chosen)};
    c.action(Db());
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].title, c.title);
    EXPECT_EQ(dialogs->calls[0].filter, c.filter);
    EXPECT_TRUE(dialogs->calls[0].defaultName.starts_with("Quillery Book Catalog "));
    EXPECT_EQ(
        dialogs->calls[0].defaultName.size(),
        std::string("Quillery Book Catalog 07032024_143005.csv").size() + (c.suffix[0] ? 1 : 0));
    ASSERT_EQ(messages->boxes.size(), 1u);
    EXPECT_EQ(messages->boxes[0].title, "Export Complete!");
    EXPECT_EQ(messages->boxes[0].kind, MessageKind::Information);
    EXPECT_EQ(messages->boxes[0].text, "Your Book catalog was successfully exported to:\n" +
                                           dir->file(c.written) + c.suffix);
    EXPECT_GT(std::filesystem::file_size(dir->file(c.written)), 100u);
  }

  // Cancelled: nothing written, nothing shown.
  messages->boxes.clear();
  ExportCsv(Db());
  ExportJson(Db());
  EXPECT_TRUE(messages->boxes.empty());

  dialogs->answers = {dir->file("missing/x.csv")};
  ExportCsv(Db());
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Error!");
  EXPECT_EQ(messages->boxes[0].kind, MessageKind::Error);
  EXPECT_EQ(messages->boxes[0].text, "Could not create file: " + dir->file("missing/x.csv") + "\n");
}

// A long export runs while the event loop turns: the progress window shows what is done, the
// app's own events wait for the end, the file is the one a quick export writes, and the message
// is the usual one.
TEST_F(ReportActionsTest, ALongJobShowsItsProgressWhileTheWindowAnswers) {
  StartWith(30);
  dialogs->answers = {dir->file("quick.csv")};
  ExportCsv(Db());
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(JobWindow(), nullptr) << "a quick job shows no window";
  messages->boxes.clear();

  SlowJobs slow(40000);  // 30 books: 1.2 s
  DispatchedCodes dispatched;
  bool progressPassed = false;
  int turns = 0;
  QStringList statuses;
  QString title;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    ++turns;
    if (turns == 1) PostShellEvent(kUpToDate);  // held until the job ends
    // A running import's progress is not held: its bar moves on meanwhile.
    if (turns == 2) PostShellEvent(kImportProgress, 10, 3);
    if (turns > 2 && !progressPassed && JobWindow())
      progressPassed = dispatched.codes == std::vector<int>{kImportProgress};
    if (QWidget* w = JobWindow()) {
      title = w->windowTitle();
      EXPECT_TRUE(messages->boxes.empty());
      const QList<QLabel*> labels = w->findChildren<QLabel*>();
      if (!labels.isEmpty() && (statuses.isEmpty() || statuses.back() != labels.back()->text()))
        statuses << labels.back()->text();
    }
  });
  watch.start();
  dialogs->answers = {dir->file("slow.csv")};
  ExportCsv(Db());
  watch.stop();
  EXPECT_GT(turns, 20) << "the event loop turned while the export ran";
  EXPECT_TRUE(progressPassed);
  EXPECT_EQ(title, "Exporting Books as CSV");
  EXPECT_GE(statuses.size(), 2) << statuses.join("|").toStdString();
  EXPECT_TRUE(statuses.back().endsWith(" of 30 Books")) << statuses.back().toStdString();
  EXPECT_EQ(JobWindow(), nullptr);
  EXPECT_EQ(ReadFile(dir->file("slow.csv")), ReadFile(dir->file("quick.csv")));
  Pump();
  ASSERT_EQ(messages->boxes.size(), 2u);
  EXPECT_EQ(messages->boxes[0].title, "Export Complete!");
  EXPECT_EQ(messages->boxes[1].informative, "You have the latest version " QUILLERY_VERSION "!\n");
}

TEST_F(ReportActionsTest, AnExportOverTheCatalogueIsRefusedAndSaysWhy) {
  StartWith(2);
  const std::string link = dir->file("books.csv");
  std::filesystem::create_symlink(Shell().db()->path(), link);
  dialogs->answers = {link};
  ExportCsv(Db());
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Error!");
  EXPECT_EQ(messages->boxes[0].text,
            "Could not create file: " + link + "\nThat is the Book Catalog database itself.\n");
  EXPECT_EQ(BookCount(), 2);
}

TEST_F(ReportActionsTest, BackupSoundsAndBoxes) {
  StartWith(2);
  dialogs->answers = {dir->file("backup"), dir->file("missing/b.db"), Shell().db()->path()};
  BackupCatalog(Db());
  EXPECT_EQ(dialogs->calls.at(0).title, "Backup the Quillery Database");
  EXPECT_EQ(dialogs->calls.at(0).filter, "SQLite Database|*.db|All Files|*.*");
  EXPECT_TRUE(dialogs->calls.at(0).defaultName.ends_with("_qy_books_backup.db"));
  EXPECT_TRUE(std::filesystem::exists(dir->file("backup")));
  EXPECT_EQ(sounds->played, std::vector<std::string>{"notice"});
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].title, "Success!");
  EXPECT_EQ(messages->boxes[0].text,
            "A Book Catalog database backup was created at:\n" + dir->file("backup") + "\n");

  // A folder that does not exist, then the catalogue itself: refused, the catalogue intact, and
  // the refusal says why.
  const std::string failures[] = {
      "Could not back up your Book Catalog database to:\n" + dir->file("missing/b.db"),
      "Could not back up your Book Catalog database to:\n" + Shell().db()->path() +
          "\nThat is the Book Catalog database itself.\n"};
  for (const std::string& failure : failures) {
    sounds->played.clear();
    messages->boxes.clear();
    BackupCatalog(Db());
    EXPECT_EQ(sounds->played, std::vector<std::string>{"alert"});
    ASSERT_EQ(messages->boxes.size(), 1u);
    EXPECT_EQ(messages->boxes[0].kind, MessageKind::Error);
    EXPECT_EQ(messages->boxes[0].text, failure);
  }
  EXPECT_EQ(BookCount(), 2);
  messages->boxes.clear();
  BackupCatalog(Db());  // cancelled
  EXPECT_TRUE(messages->boxes.empty());
}

TEST_F(ReportActionsTest, AnalyticsWindowShowsTheTabsAndWaitsForClose) {
  StartWith(0);
  Shell().db()->execute(
      "INSERT INTO books (type, title, author, genre, rating) VALUES "
      "('epub','A','ann lee','sf',9),('EPUB','B','ann lee','sf',7),('pdf','C','bob','',0);");
  DispatchedCodes dispatched;
  bool inspected = false;
  // The statistics are read on a thread of their own first; the window opens once they are in.
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "AnalyticsWindow" && w->isVisible()) window = w;
    }
    if (!window) return;
    poll.stop();
    // Held until the window closes; an import's progress goes through at once.
    dispatched.codes.clear();
    PostShellEvent(kUpToDate);
    PostShellEvent(kImportProgress, 10, 3);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(messages->boxes.empty());
    EXPECT_EQ(dispatched.codes, std::vector<int>{kImportProgress});
    EXPECT_EQ(QApplication::activeModalWidget(), window);
    EXPECT_EQ(window->windowTitle(), "Quillery Analytics");
    EXPECT_EQ(window->size(), QSize(640, 460));
    auto* panel = window->findChild<QTabWidget*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->geometry(), QRect(10, 10, 620, 410));
    QStringList labels;
    for (int i = 0; i < panel->count(); ++i) labels << panel->tabText(i);
    EXPECT_EQ(labels,
              (QStringList{"Book Type", "Genre", "Author", "Publisher", "Top Books by Rating"}));
    auto rows = [&](int tab) {
      auto* list = panel->widget(tab)->findChild<QTreeWidget*>();
      std::vector<QStringList> out;
      for (int r = 0; r < list->topLevelItemCount(); ++r) {
        QTreeWidgetItem* item = list->topLevelItem(r);
        out.push_back({item->text(0), item->text(1), item->text(2)});
      }
      return out;
    };
    auto* types = panel->widget(0)->findChild<QTreeWidget*>();
    EXPECT_EQ(types->geometry(), QRect(10, 10, 580, 340));
    EXPECT_EQ(types->headerItem()->text(2), "Percentage");
    EXPECT_EQ(types->columnWidth(0), 380);
    EXPECT_EQ(rows(0), (std::vector<QStringList>{{"EPUB", "2", "66.67%"}, {"PDF", "1", "33.33%"}}));
    EXPECT_EQ(rows(1),
              (std::vector<QStringList>{{"Sf", "2", "66.67%"}, {"(Unknown)", "1", "33.33%"}}));
    auto* top = panel->widget(4)->findChild<QTreeWidget*>();
    EXPECT_EQ(top->headerItem()->text(0), "Title");
    EXPECT_EQ(top->columnWidth(1), 200);
    EXPECT_EQ(rows(4), (std::vector<QStringList>{{"A", "Ann Lee", "9"}, {"B", "Ann Lee", "7"}}));
    auto* close = window->findChild<QPushButton*>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "Close");
    EXPECT_EQ(close->geometry(), QRect(540, 424, 80, 25));
    EXPECT_TRUE(close->isDefault());
    inspected = true;
    // Escape leaves as "Close" does.
    QTest::keyClick(window, Qt::Key_Escape);
  });
  poll.start();
  // Should "Close" fail to end the window, the test fails rather than waits for ever.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) modal->done(1);
  });
  guard.start(10000);
  ShowAnalytics(Db());
  guard.stop();
  ASSERT_TRUE(inspected);
  Pump();
  // A rebuild asked for, then the held event delivered.
  EXPECT_EQ(rebuilds, 1);
  ASSERT_EQ(messages->boxes.size(), 1u);
  EXPECT_EQ(messages->boxes[0].informative, "You have the latest version " QUILLERY_VERSION "!\n");
}

TEST_F(ReportActionsTest, UpdateCheckAgainstTheSite) {
  LocalHttpServer server;
  server.route("/resources/Quillery.udt", {200, "Quillery 1.03\nFaster import\n\n", "", false});
  StartWith(1, server.base());
  auto check = [&] {
    const std::size_t before = messages->boxes.size();
    CheckForUpdates();
    // The thread posts its answer and only then counts as done; a check started in between
    // would be taken for the same one and do nothing.
    return PumpUntil([&] { return messages->boxes.size() > before && !UpdateCheckInFlight(); },
                     10000);
  };
  messages->answers = {2};  // "No Thanks!"
  ASSERT_TRUE(check());
  const RecordedBox& offer = messages->boxes.back();
  EXPECT_EQ(offer.form, RecordedBox::Form::Choice);
  EXPECT_EQ(offer.text, "A new version is available!");
  EXPECT_EQ(offer.informative, "The latest Quillery is 1.03\nYou have version " QUILLERY_VERSION
                               "\n\rFaster import\n\n");
  EXPECT_EQ(offer.selector, 1);
  EXPECT_EQ(offer.firstTitle, "Download Now");
  EXPECT_EQ(offer.secondTitle, "No Thanks!");
  EXPECT_EQ(sounds->played, std::vector<std::string>{"notice"});

  messages->answers = {1};  // declined before, so offered again; now "Download Now"
  ASSERT_TRUE(check());
  EXPECT_EQ(messages->boxes.back().text, "A new version is available!");
  EXPECT_EQ(urls->opened,
            std::vector<std::string>{server.base() + "/resources/Quillery_Universal.zip"});

  ASSERT_TRUE(check());
  const RecordedBox& latest = messages->boxes.back();
  EXPECT_EQ(latest.text, "Quillery");
  EXPECT_EQ(latest.informative, "You have the latest version " QUILLERY_VERSION "!\n");
  EXPECT_EQ(latest.firstTitle, "Ok");
  EXPECT_EQ(latest.secondTitle, "");

  server.route("/resources/Quillery.udt", {200, "Quillery 1.01\r\n", "", false});
  ASSERT_TRUE(check());
  EXPECT_EQ(messages->boxes.back().informative,
            "The latest Quillery is 1.01\r\nYou have version " QUILLERY_VERSION "\n\r\n");
}

TEST_F(ReportActionsTest, UpdateCheckWithoutAServerShowsNothing) {
  // Connections to this address are refused, so the check fails soon and does not wait for a
  // reply.
  StartWith(1, LocalHttpServer::DeadBase());
  CheckForUpdates();
  // An answer would be posted before the check counts as over; PumpUntil then delivers it.
  ASSERT_TRUE(PumpUntil([] { return !UpdateCheckInFlight(); }, 30000));
  EXPECT_TRUE(messages->boxes.empty());
  EXPECT_TRUE(sounds->played.empty());
}

}  // namespace
}  // namespace quillery::test
