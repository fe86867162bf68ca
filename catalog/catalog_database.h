// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one connection to the catalogue file. The main thread and the import worker share it
// (SQLite's serialized mode); each thread has its own current query and its own last error,
// so a worker's statements never finish or overwrite a result set the main thread is reading.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace quillery {

// The catalogue's file name and where it lives: $XDG_DATA_HOME/Quillery/ (default
// ~/.local/share/Quillery/), the folder created when missing. When no folder can be had,
// the bare file name, which resolves against the working folder.
inline constexpr const char* kCatalogFileName = "vel_qy_books.db";
std::string DefaultCatalogPath();

// The table as a new catalogue gets it.
inline constexpr const char* kCreateBooksTable =
    "CREATE TABLE books (id INTEGER PRIMARY KEY, collection_id INTEGER, type TEXT, title TEXT, "
    "author TEXT, publisher TEXT, description TEXT, isbn TEXT, date TEXT, number INTEGER, "
    "count INTEGER, creation_date TEXT, modification_date TEXT, notes TEXT, cost REAL, "
    "currency TEXT DEFAULT 'USD', link TEXT, imageData BLOB, pages INTEGER, rights TEXT, "
    "language TEXT, copyright TEXT, genre TEXT, tags TEXT, identifier TEXT, rating INTEGER "
    "DEFAULT 1);";

// Connection settings that other subsystems apply around bulk work. The connection never runs
// with synchronous=OFF: a power cut or system crash could then corrupt the whole catalogue,
// the user's edits included. In WAL mode NORMAL does not flush on each commit, so it costs little.
// Before the catalogue load of the main window, each its own statement, in this order.
inline constexpr const char* kLoadCatalogSettings[] = {
    "PRAGMA temp_store = MEMORY;",
    "PRAGMA cache_size = 10000;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA mmap_size = 134217728;",
};
// The import worker's opening script, run as one text. The locking mode stays NORMAL: an
// exclusive lock could not be had while any other program holds the file open (every insert
// would then fail), and once had it would keep every other program out until the app ends.
inline constexpr const char* kImportBatchSettings =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA cache_size=-40000;"
    "PRAGMA temp_store=MEMORY;PRAGMA mmap_size=268435456;";
// Each of the batch's transactions. IMMEDIATE takes the write lock at once, waiting for another
// writer's commit; a deferred transaction that read first could not write after another
// program's commit and would fail at once instead of waiting.
inline constexpr const char* kImportBatchBegin = "BEGIN IMMEDIATE TRANSACTION;";
// The import worker's closing statements after its last (checked) COMMIT, each its own
// statement, in this order.
inline constexpr const char* kImportBatchClosing[] = {
    "PRAGMA synchronous=NORMAL;", "PRAGMA mmap_size = 0;", "PRAGMA optimize;",
    "PRAGMA shrink_memory;",
};

// What the user is told about a damaged catalogue file, with SQLite's own words for it.
std::string DamagedCatalogText(const std::string& path, const std::string& sqliteMessage);
// Whether an SQLite result code says the file is not a database or is malformed.
bool IsDamageCode(int code);

// How long a statement waits for another program's lock before it fails.
inline constexpr int kBusyTimeoutMs = 20000;

// Files at or above this size skip the VACUUM at shutdown.
inline constexpr std::uint64_t kVacuumLimitBytes = 52428800;

class CatalogDatabase {
 public:
  // The app's own catalogue.
  CatalogDatabase();
  // Another catalogue file, opened with the same sequence (the command line's --db, tests).
  explicit CatalogDatabase(std::string path);
  ~CatalogDatabase();
  CatalogDatabase(const CatalogDatabase&) = delete;
  CatalogDatabase& operator=(const CatalogDatabase&) = delete;

  // The whole opening sequence: create the file when missing, open it read-write, settings,
  // table detection or creation, migration, indexes, optimize. False when it cannot be opened.
  bool open();
  // Every statement of the text in order, each stepped to completion; stops at the first failure.
  bool execute(const std::string& sql);
  // Prepares the statement as the calling thread's current query (finishing the one before).
  bool query(const std::string& sql);
  bool nextRow();
  // NULL reads as "", 0 and 0.0. columnInteger is SQLite's 32-bit accessor.
  std::string columnText(int column);
  int columnInteger(int column);
  double columnReal(int column);
  // The 64-bit accessor, for row ids and counts that may pass 2^31.
  std::int64_t columnInteger64(int column);
  bool columnIsNull(int column);
  // SQLite's storage class of the column (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
  // or SQLITE_NULL); SQLITE_NULL without a current row.
  int columnType(int column);
  void finishQuery();
  // SQLite's message for the calling thread's last failed open, execute or query.
  std::string lastError();
  // SQLite's primary result code for that failure; SQLITE_OK (0) after a success.
  int lastErrorCode();
  // Whether a transaction is open on the connection (it belongs to the connection, not to a
  // thread). SQLite ends one by itself after some failures, a full disk among them.
  bool inTransaction() const;
  bool isOpen() const;
  // SQLite has said the file is not a database or is malformed. From then on the connection
  // writes nothing more into the file: every execute fails, and close() only closes.
  bool damaged() const { return damaged_.load(); }
  // SQLite's words for the damage first met.
  std::string damageMessage();
  // Called once, on the thread that met it, when damage is first met after this is set: the
  // app tells the user, since a listing that fails on a damaged page looks like an empty one.
  void setDamageListener(std::function<void()> listener);
  // Shutdown: COMMIT, full checkpoint, VACUUM below 50 MiB, shrink_memory, ANALYZE of books,
  // close.
  void close();

  const std::string& path() const { return path_; }
  // For the few things that need SQLite itself (the online backup).
  sqlite3* handle() const { return db_; }
  // Never the same for two catalogue objects of one run, unlike their addresses.
  std::uint64_t serial() const { return serial_; }

  // Told the id of each row of `books` that a statement of this connection inserts, changes or
  // deletes, on the thread that ran it and before it is committed (a rollback is not told). One
  // listener; a new one replaces the last, an empty one removes it. Not told (SQLite tells no
  // row of them, and nothing here writes them): the rows a REPLACE conflict removes, and those
  // of a "DELETE FROM books" without a condition while the table has no delete trigger, which
  // SQLite empties at once.
  using BooksChangeListener = std::function<void(std::int64_t id)>;
  void setBooksChangeListener(BooksChangeListener listener);

  // How close() measures the file; tests replace it rather than writing 50 MB.
  using FileSizeProbe = std::function<std::optional<std::uint64_t>(const std::string&)>;
  void setFileSizeProbe(FileSizeProbe probe) { sizeProbe_ = std::move(probe); }

 private:
  struct ThreadState {
    sqlite3_stmt* current = nullptr;
    std::string lastError;
    int lastCode = 0;
  };
  ThreadState& state();
  void setError(const std::string& message);
  void finalizeAll();
  // True when `books` has no statistics, or a number of books that differs by more than a
  // tenth from the one its statistics were taken at.
  bool booksStatisticsStale();

  void noteFailure(int code, const std::string& message);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::atomic<bool> damaged_{false};
  std::string damageMessage_;
  std::function<void()> damageListener_;  // under statesMutex_
  static void OnRowChange(void* self, int operation, const char* database, const char* table,
                          long long id);
  std::mutex booksListenerMutex_;
  BooksChangeListener booksListener_;  // under booksListenerMutex_
  FileSizeProbe sizeProbe_;
  std::mutex statesMutex_;
  std::unordered_map<std::thread::id, ThreadState> states_;
  static std::uint64_t NextSerial();
  const std::uint64_t serial_ = NextSerial();
};

}  // namespace quillery
