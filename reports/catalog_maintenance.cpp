#include "reports/catalog_maintenance.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "catalog/search_index.h"

namespace quillery {

namespace {

namespace fs = std::filesystem;

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string Normalised(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path, ec).lexically_normal().string() : p.string();
}

// Removes the temporary copy unless it has been moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string SuggestedBackupName(const std::string& dateStamp) {
  return dateStamp + "_qy_books_backup.db";
}

bool IsCatalogFile(const std::string& catalogPath, const std::string& path) {
  if (catalogPath.empty() || path.empty()) return false;
  const std::string target = Normalised(path);
  // SQLite names its companions after the path it opened with links resolved, so both the
  // spelling used and the resolved one count.
  std::vector<std::string> bases = {catalogPath, Normalised(catalogPath)};
  for (const std::string& base : bases) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string candidate = base + suffix;
      if (Normalised(candidate) == target || SameFile(candidate, path)) return true;
    }
  }
  return false;
}

bool BackupCatalogTo(CatalogDatabase& db, const std::string& destination) {
  if (!db.isOpen() || destination.empty()) return false;
  if (IsCatalogFile(db.path(), destination)) return false;
  struct stat source {};
  if (::stat(db.path().c_str(), &source) != 0) return false;

  // The copy is made beside the destination and moved over it whole, so a failure never leaves
  // a half-written database under the chosen name, and an existing file of any kind is replaced.
  const fs::path folder = fs::path(destination).parent_path();
  std::string pattern = (folder.empty() ? fs::path(".") : folder).string() + "/.qy_backup_XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  TempFile temp(pattern);
  // The catalogue's permission bits, so a private catalogue gives a private copy, but always
  // readable and writable by its owner: a read-only catalogue would otherwise give a copy
  // that cannot even be reopened to be written, and every backup of it would fail.
  ::fchmod(fd, (source.st_mode & 07777) | S_IRUSR | S_IWUSR);
  if (::fchown(fd, source.st_uid, source.st_gid) != 0) {
    // Only the superuser may give a file away; the permission bits still apply.
  }
  ::close(fd);

  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(temp.path().c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(copy);
    return false;
  }
  bool done = false;
  if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db.handle(), "main")) {
    int rc;
    int waits = 0;
    // Another process may hold the catalogue briefly; give it up to ten seconds.
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (++waits > 200) break;
      sqlite3_sleep(50);
    }
    done = rc == SQLITE_DONE;
    if (sqlite3_backup_finish(backup) != SQLITE_OK) done = false;
  }
  // A copy of a damaged catalogue is no backup: check it before saying it is done.
  if (done) {
    sqlite3_stmt* check = nullptr;
    done = sqlite3_prepare_v2(copy, "PRAGMA quick_check;", -1, &check, nullptr) == SQLITE_OK &&
           sqlite3_step(check) == SQLITE_ROW && sqlite3_column_text(check, 0) &&
           std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok" &&
           sqlite3_step(check) == SQLITE_DONE;
    sqlite3_finalize(check);
  }
  if (sqlite3_close(copy) != SQLITE_OK) done = false;
  if (!done) return false;
  if (::rename(temp.path().c_str(), destination.c_str()) != 0) return false;
  temp.release();
  return true;
}

std::string BackupSuccessText(const std::string& path) {
  return "A Book Catalog database backup was created at:\n" + path + "\n";
}

std::string BackupFailureText(const std::string& path) {
  return "Could not back up your Book Catalog database to:\n" + path;
}

bool ClearCatalogRows(CatalogDatabase& db, WriteFailure* failure) {
  ConnectionHold hold(db);
  const bool deleted = DeleteAllBooksAndDerivedData(db, failure);
  db.execute("VACUUM;");
  db.execute("PRAGMA optimize;");
  db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
  return deleted;
}

std::string ClearFailureText(const std::string& reason) {
  return "Could not delete the books: " + reason + "\n";
}

}  // namespace quillery
