// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/catalog_database.h"

#include <cstring>

#include "catalog/book_file_tables.h"
#include "catalog/list_index.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "catalog/write_failure.h"
#include "text/ascii.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quillery {

namespace {

// Said after SQLite's words when another program holds the file for longer than the busy time-out.
constexpr const char* kInUseHint =
    " (the catalogue is in use by another program; close it and try again)";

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
    ("CREATE UNIQUE INDEX IF NOT EXISTS idx_unique_book ON books(LOWER(title), LOWER(author), "
     "LOWER(type));"),  // one statement on two lines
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
    "PRAGMA journal_mode=WAL;",   "PRAGMA synchronous=NORMAL;", "PRAGMA foreign_keys=ON;",
    "PRAGMA temp_store=MEMORY;",  "PRAGMA cache_size=-2000;",   "PRAGMA mmap_size=67108864;",
    "PRAGMA automatic_index=ON;",
};

// Columns that older catalogues may lack, with the statement that adds each.
struct Addition {
  const char* lowerName;
  const char* statement;
  const char* readValue;  // the column as a reader sees it before the migration
};
constexpr Addition kAdditions[] = {
    {"identifier", "ALTER TABLE books ADD COLUMN identifier TEXT;", "NULL AS identifier"},
    {"imagedata", "ALTER TABLE books ADD COLUMN imageData BLOB;", "NULL AS imageData"},
    {"rating", "ALTER TABLE books ADD COLUMN rating INTEGER DEFAULT 1;", "1 AS rating"},
    {"currency", "ALTER TABLE books ADD COLUMN currency TEXT DEFAULT 'USD';", "'USD' AS currency"},
};

constexpr int kCloseBusyMs = 200;
// The largest catalogue (by its highest id) whose statistics are taken whole at closing.
constexpr std::int64_t kWholeAnalysisLimit = 50000;

// Another program's schema change (a VACUUM, an ANALYZE that creates the statistics table, a
// new index) can make a statement fail once with SQLITE_SCHEMA: SQLite prepares it again by
// itself, but a statement on `books` that fires our TEMP triggers, which write the trigram
// index, fails that second preparation ("no such table: books") and comes back as a failure.
// Prepared once more it runs. Each attempt is another program's change in between.
constexpr int kSchemaAttempts = 6;

std::optional<std::uint64_t> MeasureFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Holds the connection's own mutex so that the error text read after a failure is the one
// this call caused, not one from the other thread's statement in between.
using DbLock = ConnectionHold;

}  // namespace

int PrepareStatement(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                     const char** tail) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kSchemaAttempts; ++attempt) {
    *stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql, bytes, stmt, tail);
    if ((rc & 0xff) != SQLITE_SCHEMA) break;
  }
  return rc;
}

int FirstStep(sqlite3* db, sqlite3_stmt*& stmt) {
  int rc = sqlite3_step(stmt);
  // Nothing has run yet when a statement fails this way, so running it afresh is safe.
  for (int attempt = 1; (rc & 0xff) == SQLITE_SCHEMA && attempt < kSchemaAttempts; ++attempt) {
    sqlite3_stmt* again = nullptr;
    const int prepared = PrepareStatement(db, sqlite3_sql(stmt), -1, &again, nullptr);
    if (prepared != SQLITE_OK || !again) {
      sqlite3_finalize(again);
      return prepared != SQLITE_OK ? prepared : rc;
    }
    sqlite3_finalize(stmt);
    stmt = again;
    rc = sqlite3_step(stmt);
  }
  return rc;
}

std::string DamagedCatalogText(const std::string& path, const std::string& sqliteMessage) {
  return "The catalogue file " + path + " is damaged (" + sqliteMessage +
         "). Nothing more was written into it. Restore it from a backup, or move it away to "
         "start a new catalogue.\n";
}

bool IsDamageCode(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

void CatalogDatabase::noteDerivedFailure(int extendedCode, const std::string& message) {
  // A read of the derived data that met damage: only the derived data is made afresh; the
  // catalogue is not damaged by it. (An interrupted or cancelled search is no failure of it.)
  if (IsDamageCode(extendedCode & 0xff) || IsDerivedDataFailure(extendedCode, message)) {
    if (upkeep_) upkeep_->markBroken();
  }
}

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

void CatalogDatabase::setDerivedDataListener(std::function<void(bool)> listener) {
  std::lock_guard<std::mutex> lock(statesMutex_);
  derivedListener_ = listener;
  if (upkeep_) upkeep_->setListener(std::move(listener));
}

void CatalogDatabase::markDerivedDataBroken() {
  if (db_ && DropDerivedDataTrigger(db_)) MarkDerivedDataAfresh(db_);
  if (upkeep_) upkeep_->markBroken();
}

void CatalogDatabase::startDerivedDataUpkeep() {
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA data_version;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      lastDataVersion_ = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT everyone - ours FROM books_change_count;", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      lastOutside_ = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // A reader writes nothing, so it keeps nothing up to date either.
  if (!backgroundUpkeep_ || readOnly_) return;
  upkeep_ = std::make_unique<DerivedUpkeep>(path_);
  {
    std::lock_guard<std::mutex> lock(statesMutex_);
    upkeep_->setListener(derivedListener_);
  }
  upkeep_->start();
}

std::string CatalogDatabase::failureText(int code) {
  if (readOnly_ && (code & 0xff) == SQLITE_READONLY) {
    return readOnlyReason_.empty() ? std::string(kReadOnlyError)
                                   : std::string(kReadOnlyError) + " (" + readOnlyReason_ + ")";
  }
  return sqlite3_errmsg(db_);
}

void CatalogDatabase::setDamageListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(statesMutex_);
  damageListener_ = std::move(listener);
}

std::string CatalogDatabase::damageMessage() {
  std::lock_guard<std::mutex> lock(statesMutex_);
  return damageMessage_;
}

std::string DefaultCatalogPath(bool createFolder) {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return kCatalogFileName;
  }
  std::string folder = base + "/Quillery";
  if (!createFolder) return folder + "/" + kCatalogFileName;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !std::filesystem::is_directory(folder)) return kCatalogFileName;
  return folder + "/" + kCatalogFileName;
}

CatalogDatabase::CatalogDatabase() : CatalogDatabase(DefaultCatalogPath()) {}

CatalogDatabase::CatalogDatabase(std::string path)
    : path_(std::move(path)), sizeProbe_(MeasureFile) {}

CatalogDatabase::~CatalogDatabase() {
  if (upkeep_) upkeep_->stop();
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

bool CatalogDatabase::connect(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    setError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    state().lastCode = rc & 0xff;
    if (db) sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  SetNotingBusyTimeout(db_, &kBusyTimeoutMs);
  sqlite3_update_hook(db_, &CatalogDatabase::OnRowChange, this);
  RegisterSearchIndexFunctions(db_);
  state().lastError.clear();
  state().lastCode = SQLITE_OK;

  // SQLite reads the file only at the first statement. A file that cannot be read as a
  // catalogue must stop here: every later statement would fail, a list would read as empty,
  // and the table creation would write into someone's damaged file.
  if (!query("SELECT COUNT(*) FROM sqlite_master;") ||
      (!nextRow() && lastErrorCode() != SQLITE_OK)) {
    const int code = lastErrorCode();
    const std::string message = lastError();
    finishQuery();
    finalizeAll();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    state().lastError = message;
    state().lastCode = code;
    return false;
  }
  finishQuery();
  return true;
}

namespace {

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Why a catalogue that could not be opened to be written cannot be written, in the user's words;
// SQLite's own message when none of these is the reason.
std::string WhyNotWritable(const std::string& path, const std::string& sqliteMessage) {
  const std::string folder = FolderOf(path);
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) == 0) {
    if (disk.f_flag & ST_RDONLY) return "its disk is read-only";
    // Less room than SQLite needs for its shared-memory file and a page of its log.
    if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < 65536)
      return "the disk is full";
  }
  if (::access(path.c_str(), W_OK) != 0) return "the file is read-only";
  if (::access(folder.c_str(), W_OK) != 0) return "its folder is read-only";
  return sqliteMessage;
}

// The path as an SQLite URI: the characters a URI gives a meaning of its own are escaped.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      static const char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

bool HasLogFrames(const std::string& path) {
  struct stat st {};
  return ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::string ReadOnlyCatalogText(const std::string& path, const std::string& reason) {
  return "The catalogue " + path + " cannot be written (" + reason +
         "); it is open for reading only. You can browse, search, export and back it up; "
         "importing, editing and deleting books will fail until it can be written again.\n";
}

bool CatalogDatabase::open(OpenMode mode) {
  if (db_) return true;
  if (mode == OpenMode::ReadOnly) return openForReading("");
  // A new catalogue is created here, as an empty file; SQLite opens without its create flag.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) std::fclose(f);
  }
  if (!connect(path_, SQLITE_OPEN_READWRITE)) {
    const int code = lastErrorCode();
    const std::string message = lastError();
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      // Another program holds the file locked for longer than the busy time-out.
      state().lastError = message + kInUseHint;
      return false;
    }
    // SQLite's own words for a folder of that name, or a file that could not be created.
    if (IsDamageCode(code) || ::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // It may still be read: a read-only disk or folder, or a disk too full for SQLite's
    // shared-memory file, stops writing, not reading.
    if (openForReading(WhyNotWritable(path_, message))) return true;
    if (damaged() || lastErrorCode() == SQLITE_BUSY || lastErrorCode() == SQLITE_LOCKED)
      return false;
    state().lastError = message + " (the catalogue file must be readable, and its folder too)";
    state().lastCode = code;
    return false;
  }
  if (sqlite3_db_readonly(db_, "main") == 1) {
    // SQLite opened a write-protected file for reading only.
    readOnly_ = true;
    readOnlyReason_ = WhyNotWritable(path_, "the file is read-only");
    prepareForReading();
    return true;
  }
  prepareForWriting();
  return true;
}

bool CatalogDatabase::openForReading(const std::string& reason) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    state().lastError = "no catalogue at " + path_;
    state().lastCode = SQLITE_CANTOPEN;
    return false;
  }
  if (!connect(path_, SQLITE_OPEN_READONLY)) {
    const int code = lastErrorCode();
    const std::string message = lastError();
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      state().lastError = message + kInUseHint;
      return false;
    }
    if (IsDamageCode(code)) return false;
    // SQLite reads a catalogue through its shared-memory file, which a read-only folder or a
    // full disk may not let it create. With no log beside it, everything is in the file itself,
    // and no program can write it there while the shared-memory file cannot be had: it is read
    // as it stands.
    if (HasLogFrames(path_) ||
        !connect(FileUri(path_) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)) {
      if (!damaged()) {
        state().lastError = message + " (the catalogue file must be readable, and its folder too)";
        state().lastCode = code;
      }
      return false;
    }
  }
  readOnly_ = true;
  readOnlyReason_ = reason;
  prepareForReading();
  return true;
}

std::unique_ptr<CatalogDatabase> OpenReader(const std::string& path, std::string* error) {
  auto reader = std::make_unique<CatalogDatabase>(path);
  if (reader->open(OpenMode::ReadOnly)) return reader;
  if (error)
    *error =
        reader->damaged() ? DamagedCatalogText(path, reader->damageMessage()) : reader->lastError();
  return nullptr;
}

void CatalogDatabase::prepareForReading() {
  // Only what changes this connection, never the file.
  for (const char* s :
       {"PRAGMA foreign_keys=ON;", "PRAGMA temp_store=MEMORY;", "PRAGMA cache_size=-2000;",
        "PRAGMA mmap_size=67108864;", "PRAGMA automatic_index=ON;"})
    execute(s);
  bool haveTable = false;
  if (query("SELECT name FROM main.sqlite_master WHERE type='table' AND name='books';")) {
    haveTable = nextRow();
  }
  finishQuery();
  if (!haveTable) {
    // What a writer would create: an empty catalogue, here in this connection's memory only.
    std::string create = kCreateBooksTable;
    create.replace(0, std::string_view("CREATE TABLE").size(), "CREATE TEMP TABLE");
    execute(create);
    refuseWrites();
    return;
  }
  // An older table is read through a view that adds what the migration would add, with the
  // values the migration would give the books already there.
  std::string added;
  if (query("PRAGMA main.table_info(books);")) {
    bool present[std::size(kAdditions)] = {};
    bool any = false;
    while (nextRow()) {
      any = true;
      const std::string name = AsciiLower(columnText(1));
      for (std::size_t i = 0; i < std::size(kAdditions); ++i) {
        if (name == kAdditions[i].lowerName) present[i] = true;
      }
    }
    finishQuery();
    for (std::size_t i = 0; any && i < std::size(kAdditions); ++i) {
      if (!present[i]) added += std::string(", ") + kAdditions[i].readValue;
    }
  }
  finishQuery();
  if (!added.empty()) {
    execute("CREATE TEMP VIEW books AS SELECT *" + added + " FROM main.books;");
    // So that a write is refused as every other write is, not as a write to a view.
    for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
      execute(std::string("CREATE TEMP TRIGGER books_read_only_") + change + " INSTEAD OF " +
              change + " ON books BEGIN SELECT RAISE(ABORT, " + SqlQuote(kReadOnlyError) +
              "); END;");
    }
    refuseWrites();
    return;
  }
  PrepareDerivedData(*this);
  startDerivedDataUpkeep();
  refuseWrites();
}

void CatalogDatabase::refuseWrites() {
  // The stand-ins above live in this connection's memory: a write to them would look stored.
  execute("PRAGMA query_only=ON;");
}

void CatalogDatabase::prepareForWriting() {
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
  // Where each book's file is; a catalogue that refuses the tables still opens, without them.
  EnsureBookFileTables(*this);
  // Sampled: an analysis it starts reads a bounded number of rows of each index, whatever the
  // catalogue's size.
  execute("PRAGMA analysis_limit = 1000;");
  execute("PRAGMA optimize;");
  execute("PRAGMA analysis_limit = 0;");
  execute("PRAGMA shrink_memory;");
  // Our own indexes come after the catalogue's: a file whose table lacks a listed column simply
  // has no listing index, and the list queries then read the table.
  EnsureListIndex(*this);
  execute(kRatedIndexStatement);
  // The search's derived data comes last, and is never built here (but for a catalogue without
  // books): the upkeep thread brings it up to date while the window answers, and until it is
  // ready the search reads the table.
  PrepareDerivedData(*this);
  startDerivedDataUpkeep();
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
      int rc = PrepareStatement(db_, tail, static_cast<int>(end - tail), &stmt, &next);
      const std::string prepareMessage = rc != SQLITE_OK ? sqlite3_errmsg(db_) : "";
      if (rc != SQLITE_OK && IsDerivedDataFailure(sqlite3_extended_errcode(db_), prepareMessage) &&
          DropDerivedDataTrigger(db_)) {
        // The derived data cannot even be opened: the change goes ahead without it.
        rc = PrepareStatement(db_, tail, static_cast<int>(end - tail), &stmt, &next);
        if (rc == SQLITE_OK) {
          MarkDerivedDataAfresh(db_);
          if (upkeep_) upkeep_->markBroken();
        }
      }
      if (rc != SQLITE_OK) {
        ts.lastError = failureText(rc);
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
      rc = FirstStep(db_, stmt);
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
      const int firstCode = rc;
      const std::string firstMessage = rc != SQLITE_DONE ? failureText(rc) : "";
      if (rc != SQLITE_DONE && !sqlite3_stmt_readonly(stmt) &&
          (IsDerivedDataFailure(sqlite3_extended_errcode(db_), firstMessage) ||
           IsDamageCode(rc & 0xff)) &&
          DropDerivedDataTrigger(db_)) {
        // The derived data is a cache: a change it cannot take goes ahead without it, and it is
        // made afresh in the background. Damage that lies in `books` fails again here, with
        // nothing written.
        sqlite3_reset(stmt);
        rc = FirstStep(db_, stmt);
        while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
          MarkDerivedDataAfresh(db_);
          if (upkeep_) upkeep_->markBroken();
        } else if (IsDamageCode(firstCode & 0xff)) {
          rc = firstCode;
          ts.lastError = firstMessage;
          ts.lastCode = rc & 0xff;
          noteFailure(rc, firstMessage);
          sqlite3_finalize(stmt);
          return false;
        }
      }
      if (rc != SQLITE_DONE) {
        ts.lastError = rc == firstCode ? firstMessage : failureText(rc);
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
  int rc = PrepareStatement(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    ts.lastError = rc != SQLITE_OK ? failureText(rc) : "not an SQL statement";
    ts.lastCode = rc != SQLITE_OK ? rc & 0xff : SQLITE_MISUSE;
    if (MentionsDerivedData(sql.c_str())) {
      noteDerivedFailure(sqlite3_extended_errcode(db_), ts.lastError);
    } else {
      noteFailure(rc, ts.lastError);
    }
    if (stmt) sqlite3_finalize(stmt);
    return false;
  }
  ts.current = stmt;
  ts.stepped = false;
  return true;
}

bool CatalogDatabase::nextRow() {
  ThreadState& ts = state();
  if (!ts.current) return false;
  DbLock lock(db_);
  int rc = ts.stepped ? sqlite3_step(ts.current) : FirstStep(db_, ts.current);
  ts.stepped = true;
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    ts.lastError = failureText(rc);
    ts.lastCode = rc & 0xff;
    if (MentionsDerivedData(sqlite3_sql(ts.current))) {
      noteDerivedFailure(sqlite3_extended_errcode(db_), ts.lastError);
    } else {
      noteFailure(rc, ts.lastError);
    }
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

bool CatalogDatabase::booksStatisticsStale(std::int64_t now) {
  // Every index's row of sqlite_stat1 begins with the number of rows it was taken at.
  std::optional<std::int64_t> analysed;
  if (query("SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE tbl = 'books' LIMIT 1;") &&
      nextRow()) {
    analysed = columnInteger64(0);
  }
  finishQuery();
  if (!analysed) return true;  // no statistics yet, or no table for them
  const std::int64_t moved = now > *analysed ? now - *analysed : *analysed - now;
  return moved * 10 > *analysed;
}

void CatalogDatabase::setBooksChangeListener(BooksChangeListener listener) {
  std::lock_guard<std::mutex> lock(booksListenerMutex_);
  booksListener_ = std::move(listener);
}

void CatalogDatabase::setCoversChangeListener(BooksChangeListener listener) {
  std::lock_guard<std::mutex> lock(booksListenerMutex_);
  coversListener_ = std::move(listener);
}

void CatalogDatabase::OnRowChange(void* self, int, const char* database, const char* table,
                                  long long id) {
  if (std::strcmp(table, "books") != 0 || std::strcmp(database, "main") != 0) return;
  auto* db = static_cast<CatalogDatabase*>(self);
  std::lock_guard<std::mutex> lock(db->booksListenerMutex_);
  if (db->booksListener_) db->booksListener_(id);
  if (db->coversListener_) db->coversListener_(id);
}

void CatalogDatabase::close() {
  if (upkeep_) {
    upkeep_->stop();
    upkeep_.reset();
  }
  if (!db_) return;
  finalizeAll();
  if (damaged_.load() || readOnly_) {
    // Upkeep would write into the damaged file; leave it as it is for a restore. A reader
    // leaves the file as it found it.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  execute("COMMIT;");  // ends a batch an unfinished import left open; fails harmlessly otherwise
  // What follows is upkeep. Another program reading or importing the file would hold each step
  // for the whole busy time-out; the step is skipped instead and runs at a later close.
  SetNotingBusyTimeout(db_, &kCloseBusyMs);
  execute("PRAGMA wal_checkpoint(FULL);");
  std::optional<std::uint64_t> size = sizeProbe_ ? sizeProbe_(path_) : std::nullopt;
  if (!size || *size < kVacuumLimitBytes) execute("VACUUM;");
  execute("PRAGMA shrink_memory;");
  // Only `books` is analysed: the search index's own tables have no index to sample, so a
  // plain ANALYZE counts their rows by reading them whole (the trigram table is the largest
  // thing in the file), and nothing plans on their figures. The statistics of `books` are read
  // whole, not sampled, up to the bound below: sampled, they put the same rows at half or
  // twice their number from one index to the next, and the planner then scanned the table for
  // analytics counts. Read whole, they cost every index of the table, so they are taken again
  // only when the number of books has moved by more than a tenth since (the figures are in
  // bench/README.md, "Close").
  // Counting the books and reading every index whole is bounded at this size; above it the
  // highest id stands for the count (one lookup), and the analysis is sampled, so that quitting
  // never reads the whole catalogue.
  std::optional<std::int64_t> highest;
  if (query("SELECT MAX(id) FROM books;") && nextRow()) highest = columnInteger64(0);
  finishQuery();
  if (highest && *highest <= kWholeAnalysisLimit) {
    std::optional<std::int64_t> books;
    if (query("SELECT COUNT(*) FROM books;") && nextRow()) books = columnInteger64(0);
    finishQuery();
    if (books && booksStatisticsStale(*books)) execute("ANALYZE books;");
  } else if (highest && booksStatisticsStale(*highest)) {
    execute("PRAGMA analysis_limit = 1000;");
    execute("ANALYZE books;");
    execute("PRAGMA analysis_limit = 0;");
  }
  finalizeAll();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace quillery
