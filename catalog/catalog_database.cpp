// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/catalog_database.h"

#include <cstring>

#include "catalog/list_index.h"
#include "catalog/search_index.h"
#include "text/ascii.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quillery {

namespace {

// Indexes, created or checked on every start, in this order.
constexpr const char* kIndexStatements[] = {
    "CREATE INDEX IF NOT EXISTS idx_books_type ON books(type);",
    "CREATE INDEX IF NOT EXISTS idx_books_title ON books(title);",
    "CREATE INDEX IF NOT EXISTS idx_books_author ON books(author);",
    "CREATE INDEX IF NOT EXISTS idx_books_genre ON books(genre);",
    "CREATE INDEX IF NOT EXISTS idx_books_tags ON books(tags);",
    "CREATE INDEX IF NOT EXISTS idx_books_identifier ON books(identifier);",
    "CREATE INDEX IF NOT EXISTS idx_books_language ON books(language);",
    "CREATE INDEX IF NOT EXISTS idx_books_rating ON books(rating);",
    "CREATE INDEX IF NOT EXISTS idx_books_date ON books(date);",
    "CREATE INDEX IF NOT EXISTS idx_books_isbn ON books(isbn);",
    "CREATE INDEX IF NOT EXISTS idx_books_author_date ON books(author, date);",
    // One statement on two lines.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_unique_book ON books(LOWER(title), LOWER(author), "
    "LOWER(type));",
    "CREATE INDEX IF NOT EXISTS idx_books_author_title ON books(author, title);",
};

// The best-rated books of the analytics window, grouped by lower-case title and author: read
// from the table, each of 100,000 books costs a lookup of its row (a second and more). This
// index holds every column that statement reads, in the order of the unique index (whose
// third key makes each entry of a group distinct), so equal ratings within a group are met in
// the same order as before and the same spelling of the title is shown.
constexpr const char* kRatedIndexStatement =
    "CREATE INDEX IF NOT EXISTS idx_books_rated ON books(LOWER(title), LOWER(author), "
    "LOWER(type), rating, title, author);";

constexpr const char* kOpenSettings[] = {
    "PRAGMA journal_mode=WAL;",   "PRAGMA synchronous=NORMAL;",   "PRAGMA foreign_keys=ON;",
    "PRAGMA temp_store=MEMORY;",  "PRAGMA cache_size=-2000;",     "PRAGMA mmap_size=67108864;",
    "PRAGMA automatic_index=ON;",
};

// Columns that older catalogues may lack, with the statement that adds each.
struct Addition {
  const char* lowerName;
  const char* statement;
};
constexpr Addition kAdditions[] = {
    {"identifier", "ALTER TABLE books ADD COLUMN identifier TEXT;"},
    {"imagedata", "ALTER TABLE books ADD COLUMN imageData BLOB;"},
    {"rating", "ALTER TABLE books ADD COLUMN rating INTEGER DEFAULT 1;"},
    {"currency", "ALTER TABLE books ADD COLUMN currency TEXT DEFAULT 'USD';"},
};

constexpr int kCloseBusyMs = 200;

std::optional<std::uint64_t> MeasureFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Holds the connection's own mutex so that the error text read after a failure is the one
// this call caused, not one from the other thread's statement in between.
class DbLock {
 public:
  explicit DbLock(sqlite3* db) : m_(db ? sqlite3_db_mutex(db) : nullptr) {
    if (m_) sqlite3_mutex_enter(m_);
  }
  ~DbLock() {
    if (m_) sqlite3_mutex_leave(m_);
  }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

}  // namespace

std::string DamagedCatalogText(const std::string& path, const std::string& sqliteMessage) {
  return "The catalogue file " + path + " is damaged (" + sqliteMessage +
         "). Nothing more was written into it. Restore it from a backup, or move it away to "
         "start a new catalogue.\n";
}

bool IsDamageCode(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

void CatalogDatabase::noteFailure(int code, const std::string& message) {
  if (!IsDamageCode(code & 0xff)) return;
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(statesMutex_);
    if (damaged_.exchange(true)) return;
    damageMessage_ = message;
    listener = damageListener_;
  }
  if (listener) listener();
}

void CatalogDatabase::setDamageListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(statesMutex_);
  damageListener_ = std::move(listener);
}

std::string CatalogDatabase::damageMessage() {
  std::lock_guard<std::mutex> lock(statesMutex_);
  return damageMessage_;
}

std::string DefaultCatalogPath() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return kCatalogFileName;
  }
  std::string folder = base + "/Quillery";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) return kCatalogFileName;
  return folder + "/" + kCatalogFileName;
}

CatalogDatabase::CatalogDatabase() : CatalogDatabase(DefaultCatalogPath()) {}

CatalogDatabase::CatalogDatabase(std::string path)
    : path_(std::move(path)), sizeProbe_(MeasureFile) {}

CatalogDatabase::~CatalogDatabase() {
  // A catalogue that was never closed through close() still gets its statements released.
  if (db_) {
    finalizeAll();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

namespace {
std::atomic<std::uint64_t> gNextSerial{1};
// The entry the calling thread last used, and the catalogue it belongs to.
struct StateCache {
  std::uint64_t serial = 0;
  void* state = nullptr;
};
thread_local StateCache tStateCache;
}  // namespace

std::uint64_t CatalogDatabase::NextSerial() { return gNextSerial.fetch_add(1); }

CatalogDatabase::ThreadState& CatalogDatabase::state() {
  // Every column read asks for the thread's entry, so the last one is kept at hand: entries are
  // never removed and a map's nodes do not move when it grows, so the pointer holds while this
  // catalogue object lives, and its serial (never reused, unlike its address) tells it apart.
  if (tStateCache.serial == serial_) return *static_cast<ThreadState*>(tStateCache.state);
  std::lock_guard<std::mutex> lock(statesMutex_);
  ThreadState& entry = states_[std::this_thread::get_id()];
  tStateCache = {serial_, &entry};
  return entry;
}

void CatalogDatabase::setError(const std::string& message) { state().lastError = message; }

std::string CatalogDatabase::lastError() { return state().lastError; }

int CatalogDatabase::lastErrorCode() { return state().lastCode; }

bool CatalogDatabase::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool CatalogDatabase::isOpen() const { return db_ != nullptr; }

bool CatalogDatabase::open() {
  if (db_) return true;
  // A new catalogue is created here, as an empty file; SQLite opens without its create flag.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) std::fclose(f);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    setError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    state().lastCode = rc & 0xff;
    if (db) sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_update_hook(db_, &CatalogDatabase::OnRowChange, this);
  RegisterSearchIndexFunctions(db_);
  state().lastError.clear();
  state().lastCode = SQLITE_OK;

  // SQLite reads the file only at the first statement. A file that cannot be read as a
  // catalogue must stop here: every later statement would fail, a list would read as empty,
  // and the table creation below would write into someone's damaged file.
  if (!query("SELECT COUNT(*) FROM sqlite_master;") || (!nextRow() && lastErrorCode() != SQLITE_OK)) {
    const int code = lastErrorCode();
    std::string message = lastError();
    finishQuery();
    finalizeAll();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      // Another program holds the file locked for longer than the busy time-out.
      message += " (the catalogue is in use by another program; close it and try again)";
    } else if (!IsDamageCode(code)) {
      message += " (the catalogue file and its folder must be readable and writable)";
    }
    state().lastError = message;
    state().lastCode = code;
    return false;
  }
  finishQuery();

  for (const char* s : kOpenSettings) execute(s);
  // Deleted means gone: SQLite overwrites what a deletion frees instead of leaving the bytes in
  // free space, and a REPLACE that removes a row runs its delete triggers.
  execute("PRAGMA secure_delete=ON;");
  execute("PRAGMA recursive_triggers=ON;");

  bool haveTable = false;
  if (query("SELECT name FROM sqlite_master WHERE type='table' AND name='books';")) {
    haveTable = nextRow();
  }
  finishQuery();

  if (!haveTable) {
    execute(kCreateBooksTable);
  } else if (query("PRAGMA table_info(books);")) {
    bool present[std::size(kAdditions)] = {};
    while (nextRow()) {
      const std::string name = AsciiLower(columnText(1));
      for (std::size_t i = 0; i < std::size(kAdditions); ++i) {
        if (name == kAdditions[i].lowerName) present[i] = true;
      }
    }
    finishQuery();
    for (std::size_t i = 0; i < std::size(kAdditions); ++i) {
      if (!present[i]) execute(kAdditions[i].statement);
    }
  }

  for (const char* s : kIndexStatements) execute(s);
  execute("PRAGMA optimize;");
  execute("PRAGMA shrink_memory;");
  // Our own indexes come after the catalogue's: a file whose table lacks a listed column simply
  // has no listing index, and the list queries then read the table.
  EnsureListIndex(*this);
  execute(kRatedIndexStatement);
  // The search's derived data comes last: built here when missing or behind the file.
  EnsureDerivedData(*this);
  return true;
}

bool CatalogDatabase::execute(const std::string& sql) {
  ThreadState& ts = state();
  ts.lastError.clear();
  ts.lastCode = SQLITE_OK;
  if (!db_) {
    ts.lastError = "database is not open";
    ts.lastCode = SQLITE_MISUSE;
    return false;
  }
  if (damaged_.load()) {
    ts.lastError = "the catalogue file is damaged";
    ts.lastCode = SQLITE_CORRUPT;
    return false;
  }
  const char* tail = sql.c_str();
  const char* end = tail + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    {
      DbLock lock(db_);
      const char* next = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
      if (rc != SQLITE_OK) {
        ts.lastError = sqlite3_errmsg(db_);
        ts.lastCode = rc & 0xff;
        noteFailure(rc, ts.lastError);
        return false;
      }
      tail = next;
    }
    if (!stmt) continue;  // whitespace or a comment between statements
    int rc;
    {
      DbLock lock(db_);
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        ts.lastError = sqlite3_errmsg(db_);
        ts.lastCode = rc & 0xff;
        noteFailure(rc, ts.lastError);
      }
      sqlite3_finalize(stmt);
    }
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

bool CatalogDatabase::query(const std::string& sql) {
  ThreadState& ts = state();
  ts.lastError.clear();
  ts.lastCode = SQLITE_OK;
  if (ts.current) {
    sqlite3_finalize(ts.current);
    ts.current = nullptr;
  }
  if (!db_) {
    ts.lastError = "database is not open";
    ts.lastCode = SQLITE_MISUSE;
    return false;
  }
  DbLock lock(db_);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    ts.lastError = rc != SQLITE_OK ? sqlite3_errmsg(db_) : "not an SQL statement";
    ts.lastCode = rc != SQLITE_OK ? rc & 0xff : SQLITE_MISUSE;
    noteFailure(rc, ts.lastError);
    if (stmt) sqlite3_finalize(stmt);
    return false;
  }
  ts.current = stmt;
  return true;
}

bool CatalogDatabase::nextRow() {
  ThreadState& ts = state();
  if (!ts.current) return false;
  DbLock lock(db_);
  int rc = sqlite3_step(ts.current);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    ts.lastError = sqlite3_errmsg(db_);
    ts.lastCode = rc & 0xff;
    noteFailure(rc, ts.lastError);
  }
  return false;
}

std::string CatalogDatabase::columnText(int column) {
  sqlite3_stmt* stmt = state().current;
  if (!stmt) return {};
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

int CatalogDatabase::columnInteger(int column) {
  sqlite3_stmt* stmt = state().current;
  return stmt ? sqlite3_column_int(stmt, column) : 0;
}

std::int64_t CatalogDatabase::columnInteger64(int column) {
  sqlite3_stmt* stmt = state().current;
  return stmt ? sqlite3_column_int64(stmt, column) : 0;
}

double CatalogDatabase::columnReal(int column) {
  sqlite3_stmt* stmt = state().current;
  return stmt ? sqlite3_column_double(stmt, column) : 0.0;
}

bool CatalogDatabase::columnIsNull(int column) {
  sqlite3_stmt* stmt = state().current;
  return !stmt || sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

int CatalogDatabase::columnType(int column) {
  sqlite3_stmt* stmt = state().current;
  return stmt ? sqlite3_column_type(stmt, column) : SQLITE_NULL;
}

void CatalogDatabase::finishQuery() {
  ThreadState& ts = state();
  if (ts.current) {
    sqlite3_finalize(ts.current);
    ts.current = nullptr;
  }
}

void CatalogDatabase::finalizeAll() {
  std::lock_guard<std::mutex> lock(statesMutex_);
  for (auto& [id, ts] : states_) {
    if (ts.current) {
      sqlite3_finalize(ts.current);
      ts.current = nullptr;
    }
  }
}

bool CatalogDatabase::booksStatisticsStale() {
  // Every index's row of sqlite_stat1 begins with the number of rows it was taken at.
  std::optional<std::int64_t> analysed;
  if (query("SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE tbl = 'books' LIMIT 1;") &&
      nextRow()) {
    analysed = columnInteger64(0);
  }
  finishQuery();
  if (!analysed) return true;  // no statistics yet, or no table for them
  std::optional<std::int64_t> now;
  if (query("SELECT COUNT(*) FROM books;") && nextRow()) now = columnInteger64(0);
  finishQuery();
  if (!now) return true;
  const std::int64_t moved = *now > *analysed ? *now - *analysed : *analysed - *now;
  return moved * 10 > *analysed;
}

void CatalogDatabase::setBooksChangeListener(BooksChangeListener listener) {
  std::lock_guard<std::mutex> lock(booksListenerMutex_);
  booksListener_ = std::move(listener);
}

void CatalogDatabase::OnRowChange(void* self, int, const char* database, const char* table,
                                  long long id) {
  if (std::strcmp(table, "books") != 0 || std::strcmp(database, "main") != 0) return;
  auto* db = static_cast<CatalogDatabase*>(self);
  std::lock_guard<std::mutex> lock(db->booksListenerMutex_);
  if (db->booksListener_) db->booksListener_(id);
}

void CatalogDatabase::close() {
  if (!db_) return;
  finalizeAll();
  if (damaged_.load()) {
    // Upkeep would write into the damaged file; leave it as it is for a restore.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  execute("COMMIT;");  // ends a batch an unfinished import left open; fails harmlessly otherwise
  // What follows is upkeep. Another program reading or importing the file would hold each step
  // for the whole busy time-out; the step is skipped instead and runs at a later close.
  sqlite3_busy_timeout(db_, kCloseBusyMs);
  execute("PRAGMA wal_checkpoint(FULL);");
  std::optional<std::uint64_t> size = sizeProbe_ ? sizeProbe_(path_) : std::nullopt;
  if (!size || *size < kVacuumLimitBytes) execute("VACUUM;");
  execute("PRAGMA shrink_memory;");
  // Only `books` is analysed: the search index's own tables have no index to sample, so a
  // plain ANALYZE counts their rows by reading them whole (the trigram table alone is 329 MB
  // at 100,000 books: 6.5 s from a cold disk, on every quit), and nothing plans on their
  // figures. The statistics of `books` are read whole, not sampled: sampled (analysis_limit
  // 400) they put the same 100,000 rows at 47,000 to 128,000 from one index to the next, and
  // the planner then scanned the 1.2 GB table for three of the analytics counts. Read whole,
  // they cost every index of the table (a second from a cold disk at 100,000 books), so they
  // are taken again only when the number of books has moved by more than a tenth since.
  if (booksStatisticsStale()) execute("ANALYZE books;");
  finalizeAll();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace quillery
