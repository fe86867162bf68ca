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

class DerivedUpkeep;

// The catalogue's file name and where it lives: $XDG_DATA_HOME/Quillery/ (default
// ~/.local/share/Quillery/), the folder created when missing. When no folder can be had,
// the bare file name, which resolves against the working folder. A reader creates nothing:
// without createFolder the path is given whether the folder exists or not.
inline constexpr const char* kCatalogFileName = "vel_qy_books.db";
std::string DefaultCatalogPath(bool createFolder = true);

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
    "PRAGMA synchronous=NORMAL;",
    "PRAGMA mmap_size = 0;",
    "PRAGMA optimize;",
    "PRAGMA shrink_memory;",
};

// What the user is told about a damaged catalogue file, with SQLite's own words for it.
std::string DamagedCatalogText(const std::string& path, const std::string& sqliteMessage);
// Whether an SQLite result code says the file is not a database or is malformed.
bool IsDamageCode(int code);

// SQLite's prepare and first step for every statement of ours: a statement that fails with
// SQLITE_SCHEMA after another program changed the schema is prepared again and run afresh
// (FirstStep may replace `stmt`). The results are SQLite's codes.
int PrepareStatement(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                     const char** tail);
int FirstStep(sqlite3* db, sqlite3_stmt*& stmt);

// The message of every write refused because the catalogue is open for reading only.
inline constexpr const char* kReadOnlyError = "the catalogue is open for reading only";
// What the app says once when it opened the catalogue for reading only.
std::string ReadOnlyCatalogText(const std::string& path, const std::string& reason);

// How long a statement waits for another program's lock before it fails.
inline constexpr int kBusyTimeoutMs = 20000;

// Files at or above this size skip the VACUUM at shutdown.
inline constexpr std::uint64_t kVacuumLimitBytes = 52428800;

// How a catalogue is opened.
enum class OpenMode {
  // To read and write it, created when missing. A catalogue that cannot be written (a read-only
  // disk, file or folder, a full disk) is opened for reading only instead: see readOnly().
  ReadWrite,
  // To read it only: nothing is created, migrated, rebuilt or tidied, and a missing catalogue is
  // an error. An older table is read as the migration would leave it, a file without one as an
  // empty catalogue, and searches read the table itself when the search data is not in step.
  // The command line's readers open this way, and so does a worker's second connection (see
  // OpenReader below).
  ReadOnly,
};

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
  bool open(OpenMode mode = OpenMode::ReadWrite);
  // Open for reading only: asked for, or because the catalogue cannot be written. Every write
  // then fails with a message that begins with kReadOnlyError (and gives the reason).
  bool readOnly() const { return readOnly_; }
  // Why a catalogue opened to be written could not be ("the disk is full", ...); empty when it
  // was opened for reading only on purpose, or is writable.
  const std::string& readOnlyReason() const { return readOnlyReason_; }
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
  // A failure met on another connection to this file (a job's own reader): damage is noted as
  // if it had been met here (damaged(), the listener); any other failure is ignored.
  void noteReaderFailure(int code, const std::string& message) { noteFailure(code, message); }
  // Shutdown: COMMIT, full checkpoint, VACUUM below 50 MiB, shrink_memory, ANALYZE of books,
  // close.
  void close();

  // The search's derived data (catalog/search_index.h) is kept by a thread of its own, started by
  // open() unless this was turned off before (the command line's short runs). The listener is
  // called on that thread each time the derived data becomes ready.
  void setBackgroundUpkeep(bool on) { backgroundUpkeep_ = on; }
  void setDerivedDataListener(std::function<void(bool ready)> listener);
  DerivedUpkeep* upkeep() const { return upkeep_.get(); }
  // A failure of the derived data met on this connection: it is made afresh in the background,
  // and nothing else is held up by it.
  void markDerivedDataBroken();
  // What NoticeOutsideChanges() last saw.
  long long lastDataVersion() const { return lastDataVersion_.load(); }
  void setLastDataVersion(long long v) { lastDataVersion_ = v; }
  long long lastOutsideChanges() const { return lastOutside_.load(); }
  void setLastOutsideChanges(long long v) { lastOutside_ = v; }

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
  // A second listener, told the same rows in the same way after the first: the grid's covers
  // follow the rows apart from the kept lists.
  void setCoversChangeListener(BooksChangeListener listener);

  // How close() measures the file; tests replace it rather than writing 50 MB.
  using FileSizeProbe = std::function<std::optional<std::uint64_t>(const std::string&)>;
  void setFileSizeProbe(FileSizeProbe probe) { sizeProbe_ = std::move(probe); }

 private:
  struct ThreadState {
    sqlite3_stmt* current = nullptr;
    bool stepped = false;  // whether `current` has been stepped since it was prepared
    std::string lastError;
    int lastCode = 0;
  };
  ThreadState& state();
  void setError(const std::string& message);
  void finalizeAll();
  // True when `books` has no statistics, or a number of books that differs by more than a
  // tenth from `books` (the number, or an estimate of it) its statistics were taken at.
  bool booksStatisticsStale(std::int64_t books);

  void noteFailure(int code, const std::string& message);
  void noteDerivedFailure(int extendedCode, const std::string& message);
  // What NoticeOutsideChanges() starts from, and the upkeep thread, after either opening.
  void startDerivedDataUpkeep();
  // SQLite's message for a failure just met, naming the reading-only state for a write refused.
  std::string failureText(int code);
  // Opens `name` with these flags and reads the schema once; on failure closes it again, with
  // SQLite's code and message as the thread's last error.
  bool connect(const std::string& name, int flags);
  bool openForReading(const std::string& reason);
  void prepareForWriting();
  void prepareForReading();
  void refuseWrites();

  std::string path_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  std::string readOnlyReason_;
  bool backgroundUpkeep_ = true;
  std::unique_ptr<DerivedUpkeep> upkeep_;
  std::function<void(bool)> derivedListener_;
  std::atomic<long long> lastDataVersion_{-1};
  std::atomic<long long> lastOutside_{0};
  std::atomic<bool> damaged_{false};
  std::string damageMessage_;
  std::function<void()> damageListener_;  // under statesMutex_
  static void OnRowChange(void* self, int operation, const char* database, const char* table,
                          long long id);
  std::mutex booksListenerMutex_;
  BooksChangeListener booksListener_;   // under booksListenerMutex_
  BooksChangeListener coversListener_;  // under booksListenerMutex_
  FileSizeProbe sizeProbe_;
  std::mutex statesMutex_;
  std::unordered_map<std::thread::id, ThreadState> states_;
  static std::uint64_t NextSerial();
  const std::uint64_t serial_ = NextSerial();
};

// A second connection to the catalogue file at `path` (the app's own: Shell().db()->path()), for
// work that reads off the main thread (a search, a listing, an export) beside the connection that
// writes. It is opened with OpenMode::ReadOnly: it never creates, migrates, rebuilds or tidies
// the file, every write through it fails with kReadOnlyError, and its close() only closes. It
// sees each commit of the other connections from its next statement on, uses the search data
// when that was in step at its opening (the writer's triggers keep it so), and otherwise
// searches the table. Open it on the thread that uses it, or hand it over whole; like every
// CatalogDatabase it keeps each thread's current query apart. Null when the file cannot be
// opened, with SQLite's or our reason in *error.
std::unique_ptr<CatalogDatabase> OpenReader(const std::string& path, std::string* error = nullptr);

}  // namespace quillery
