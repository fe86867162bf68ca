// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ui_fixture.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>

#include <sqlite3.h>

#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"

namespace quillery::test {

// Stands in for the running application around a window test, and for a second program competing
// for the same database file. SetUp swaps in new shell state, points the hooks at the fixture's
// counters and lists, then fills the state with services; TearDown undoes this in an order that
// matters. The shell state owns the services, while the fixture keeps raw pointers to read what
// they recorded. Database helpers meet through one file: AddBooks writes it over its own
// connection, OpenCatalogue and BookCount use the shell's.
OtherProgramLock::OtherProgramLock(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is read before closing. SQLite usually hands
    // back a handle even when opening fails, hence the close on both paths.
    ADD_FAILURE() << "could not take the write lock: " << sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

void OtherProgramLock::Release(const std::string& sql) {
  // A null handle means the lock failed or was already released, so the destructor may follow an
  // explicit call.
  if (!db_) return;
  if (!sql.empty()) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
  db_ = nullptr;
}

void PumpEvents(int maxMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < maxMs) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Objects queued with deleteLater() are not reliably destroyed by processEvents() outside a
    // running loop, so their deletion is forced here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // False means this extra pass found nothing to do, so the queue is taken as drained.
    if (!QCoreApplication::instance()->eventDispatcher()->processEvents(QEventLoop::AllEvents))
      break;
  }
}

bool PumpEventsUntil(const std::function<bool()>& done, int maxMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > maxMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  // The condition may hold while follow-up events are still queued; they get up to 50 ms.
  PumpEvents(50);
  return true;
}

void UiTest::InstallServices() {
  // The folder comes first because both paths below are built from it.
  dir = std::make_unique<TempDir>();
  ShellState& s = Shell();
  s.preferences = MakeSettingsPreferencesStore(PreferencesPath());
  auto m = std::make_unique<ScriptedMessageService>();
  // Taken before the move, which empties the unique_ptr.
  messages = m.get();
  s.messages = std::move(m);
  auto snd = std::make_unique<RecordingSoundService>();
  sounds = snd.get();
  s.sounds = std::move(snd);
  auto u = std::make_unique<RecordingUrlOpener>();
  urls = u.get();
  s.urls = std::move(u);
  auto fm = std::make_unique<RecordingFileManager>();
  fileManager = fm.get();
  s.fileManager = std::move(fm);
  auto d = std::make_unique<ScriptedFileDialogService>();
  dialogs = d.get();
  s.fileDialogs = std::move(d);
  s.activation = std::make_unique<CountingWindowActivation>();
  s.databasePath = dir->file("books.db");
  s.quit = [this](int status) { quitStatus = status; };
}

void UiTest::SetUp() {
  ReplaceShellState(true);
  ShellHooks& hooks = Hooks();
  hooks.dispatchEvent = [this](int code, std::int64_t, std::int64_t) { events.push_back(code); };
  hooks.rebuildMainWindow = [this] {
    // Counted first, so onRebuild already sees the new total.
    ++rebuilds;
    if (onRebuild) onRebuild();
  };
  hooks.updateMenuItems = [this] { ++menuRefreshes; };
  hooks.coverClicked = [this](std::int64_t id, bool right) { coverClicks.emplace_back(id, right); };
  InstallServices();
}

void UiTest::TearDown() {
  // Late events run while the hooks and services still exist. The hooks capture this fixture and
  // must go before it does, and the folder goes last because the state's files live in it.
  Pump(200);
  Hooks() = {};
  ReplaceShellState(false);
  dir.reset();
}

std::string UiTest::PreferencesPath() const { return dir->file("config/vel/Quillery.conf"); }

void UiTest::AddBooks(int n, const std::string& type) {
  CatalogDatabase db(dir->file("books.db"));
  ASSERT_TRUE(db.open());
  std::string sql = "BEGIN;";
  for (int i = 1; i <= n; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "Book %03d", i);
    sql += "INSERT INTO books (type, title, author, publisher, genre, date, rating) VALUES (" +
           SqlQuote(type) + ", " + SqlQuote(title) +
           ", 'Author', 'Publisher', 'Genre', "
           "'2001-01-01', 1);";
  }
  sql += "COMMIT;";
  ASSERT_TRUE(db.execute(sql)) << db.lastError();
  db.close();
}

long long UiTest::BookCount() {
  CatalogDatabase* db = Shell().db();
  long long n = -1;
  if (db && db->query("SELECT COUNT(*) FROM books;") && db->nextRow()) n = db->columnInteger64(0);
  // Runs after a failed query too, so no statement stays open on the shared connection.
  if (db) db->finishQuery();
  return n;
}

bool UiTest::OpenCatalogue() {
  ShellState& s = Shell();
  s.catalog = std::make_unique<CatalogDatabase>(s.databasePath);
  if (!s.catalog->open()) {
    ADD_FAILURE() << "cannot open the catalogue: " << s.catalog->lastError();
    s.catalog.reset();
    return false;
  }
  return true;
}

}  // namespace quillery::test
