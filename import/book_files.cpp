// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/book_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "catalog/book_file_tables.h"
#include "catalog/sql_text.h"
#include "import/folder_walk.h"
#include "text/ascii.h"

namespace quillery {

namespace {

// Ties each book to a file by path, size, modification time and content hash, and finds the file
// again after it has moved. The cheap test is a stat against the record; content is hashed only to
// make an identity or to confirm a candidate for a missing file. Paths are brought into one form
// by RecordedPath before they are stored or compared, since the comparisons are plain byte
// matches. The catalogue also keeps a short list of import folders, which serves both rescans and
// the search for moved files. Writes that span several statements run in a savepoint, so they take
// effect together or not at all.
constexpr std::size_t kReadChunk = 1 << 17;
constexpr std::int64_t kProgressEvery = 256;

std::int64_t ModifiedNs(const struct stat& st) {
  // Seconds and nanoseconds become one integer, so a record matches only when both agree: 12 s and
  // 5 ns give 12000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
         static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

std::string HashText(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  // The canonical form has a fixed byte order, so the text is the same on every machine and can be
  // compared with stored hashes. Each of the 16 bytes gives two digits, high half first: 0x3f
  // becomes "3f".
  XXH128_canonicalFromHash(&canonical, hash);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : canonical.digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Owns the streaming state for one hash and frees it on every return path. Copying is deleted
// because two owners would free the same state. Creation can fail and leave null, which
// HashOpenFile checks before use.
struct HashState {
  HashState() : state(XXH3_createState()) {}
  ~HashState() { XXH3_freeState(state); }
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
  XXH3_state_t* state;
};

// One pass over the open file: at most the size fstat gave before, so a file that grows while
// it is read cannot keep us reading.
std::optional<FileIdentity> HashOpenFile(int fd, std::vector<char>& buffer) {
  struct stat before {};
  // Asks the open descriptor rather than the path, so the size and time belong to the very file
  // being read even if the path is replaced meanwhile.
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  HashState hash;
  if (!hash.state || XXH3_128bits_reset(hash.state) == XXH_ERROR) return std::nullopt;
  const std::int64_t limit = before.st_size;
  std::int64_t offset = 0;
  while (offset < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - offset, buffer.size()));
    // pread takes its own offset and leaves the descriptor's position alone, so IdentifyFile can
    // call this a second time on the same descriptor and start from the beginning again.
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      // A signal interrupted the read before any byte arrived; the offset has not moved, so the
      // same piece is asked for again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;  // shrunk under us: the check below sees it
    XXH3_128bits_update(hash.state, buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  struct stat after {};
  // The hash counts only if size and modification time held still during the read and every
  // expected byte was read. Otherwise it could mix old and new content. An empty file passes, with
  // the hash of no bytes.
  if (::fstat(fd, &after) != 0 || after.st_size != before.st_size || offset != limit ||
      ModifiedNs(after) != ModifiedNs(before)) {
    return std::nullopt;
  }
  return FileIdentity{limit, ModifiedNs(before), HashText(XXH3_128bits_digest(hash.state))};
}

// A query that fails reads as "no such table", so callers treat an unreadable schema like one
// without the table.
bool HaveTable(CatalogDatabase& db, const char* name) {
  bool found = false;
  if (db.query(std::string("SELECT 1 FROM sqlite_master WHERE type='table' AND name=") +
               SqlQuote(name) + ";")) {
    found = db.nextRow();
  }
  db.finishQuery();
  return found;
}

// Sets ok to false on failure and never back to true, so one flag can cover several counts. The 0
// returned then means nothing by itself.
std::int64_t Count(CatalogDatabase& db, const std::string& sql, bool& ok) {
  std::int64_t n = 0;
  if (db.query(sql) && db.nextRow()) {
    n = db.columnInteger64(0);
  } else {
    ok = false;
  }
  db.finishQuery();
  return n;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a path of an import list stands for, as remembered; empty for none.
std::string FolderOfPath(std::string_view given) {
  const std::string path(TrimSpaces(given));
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string absolute = RecordedPath(path);
  if (S_ISDIR(st.st_mode)) return absolute;
  // Sockets, devices and other special files stand for no folder.
  if (!S_ISREG(st.st_mode)) return {};
  const std::size_t slash = absolute.rfind('/');
  if (slash == std::string::npos) return {};
  // A file directly under the root keeps "/" as its folder, where cutting at the slash would leave
  // an empty string. "/books/a.epub" gives "/books".
  return slash == 0 ? "/" : absolute.substr(0, slash);
}

}  // namespace

std::string ContentHash(std::string_view bytes) {
  // The one-shot hash equals the streamed one over the same bytes, so the result can be compared
  // with what IdentifyFile returns.
  return HashText(XXH3_128bits(bytes.data(), bytes.size()));
}

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe;
  // HashOpenFile then turns it away as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(kReadChunk);
  // A file written to while it is read gets one more try; after that it has no record yet.
  std::optional<FileIdentity> identity = HashOpenFile(fd, buffer);
  if (!identity) identity = HashOpenFile(fd, buffer);
  ::close(fd);
  return identity;
}

std::string RecordedPath(const std::string& path) {
  std::string full;
  if (!path.empty() && path.front() == '/') {
    full = path;
  } else {
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    full = cwd ? std::string(cwd.get()) : std::string();
    full += '/';
    full += path;
  }
  std::string out;
  out.reserve(full.size());
  // Works on the text alone, without asking the file system, so links are not resolved.
  // "/a//b/./c/" becomes "/a/b/c/" here and loses its last slash below. A dot is dropped only when
  // it is a whole component, so "/.x" and "/.." stay.
  for (std::size_t i = 0; i < full.size(); ++i) {
    const char c = full[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;  // "//"
    if (c == '.' && !out.empty() && out.back() == '/' &&
        (i + 1 == full.size() || full[i + 1] == '/')) {
      // Also skips the slash after the dot, since the one before it is already in the output.
      ++i;  // "/./", or a final "/."
      continue;
    }
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<BookFileRecord> ReadBookFile(CatalogDatabase& db, std::int64_t bookId) {
  if (!HaveBookFileTables(db)) return std::nullopt;
  std::optional<BookFileRecord> record;
  if (db.query("SELECT path, size, modified_ns, hash FROM book_files WHERE book_id = " +
               std::to_string(bookId) + ";") &&
      db.nextRow()) {
    record = BookFileRecord{bookId, db.columnText(0), db.columnInteger64(1), db.columnInteger64(2),
                            db.columnText(3)};
  }
  db.finishQuery();
  return record;
}

bool WriteBookFile(CatalogDatabase& db, const BookFileRecord& record) {
  return db.execute(
      "INSERT OR REPLACE INTO book_files (book_id, path, size, modified_ns, hash) VALUES (" +
      std::to_string(record.bookId) + ", " + SqlBlob(record.path) + ", " +
      std::to_string(record.size) + ", " + std::to_string(record.modifiedNs) + ", " +
      SqlQuote(record.hash) + ");");
}

bool RecordedUnchanged(CatalogDatabase& db, const std::string& path) {
  struct stat st {};
  // Only the file's metadata is looked at, so an edit that kept both size and modification time
  // counts as unchanged.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool found = false;
  // A catalogue without the table fails the query, which reads as "no record".
  if (db.query("SELECT 1 FROM book_files AS f WHERE f.path = " + SqlBlob(RecordedPath(path)) +
               " AND f.size = " + std::to_string(static_cast<std::int64_t>(st.st_size)) +
               " AND f.modified_ns = " + std::to_string(ModifiedNs(st)) +
               " AND EXISTS (SELECT 1 FROM books AS b WHERE b.id = f.book_id) LIMIT 1;")) {
    found = db.nextRow();
  }
  db.finishQuery();
  return found;
}

std::vector<std::string> RememberedFolders(CatalogDatabase& db) {
  std::vector<std::string> folders;
  if (!HaveTable(db, "import_folders")) return folders;
  // The column used holds a rising counter, not a time; the highest value is the folder remembered
  // last.
  if (db.query("SELECT path FROM import_folders ORDER BY used DESC LIMIT " +
               std::to_string(kRememberedFolderLimit) + ";")) {
    while (db.nextRow()) folders.push_back(db.columnText(0));
  }
  db.finishQuery();
  return folders;
}

bool RememberImportFolders(CatalogDatabase& db, const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::string folder = FolderOfPath(path);
    // The first mention of a folder decides its place, and later paths in the same folder add
    // nothing.
    if (!folder.empty() && seen.insert(folder).second) folders.push_back(std::move(folder));
  }
  // Nothing to remember counts as success, even in a catalogue without the table.
  if (folders.empty()) return true;
  if (!HaveTable(db, "import_folders")) return false;
  // Only the newest are kept, so only they are written.
  if (folders.size() > static_cast<std::size_t>(kRememberedFolderLimit)) {
    folders.resize(kRememberedFolderLimit);
  }
  // A savepoint also works inside a transaction the caller has open, where a BEGIN would fail.
  std::string sql = "SAVEPOINT remember_folders;";
  // Written last to first, because each insert takes the highest counter plus one. With a maximum
  // of 7 and folders A, B, B gets 8 and A gets 9, so A is read back first. A folder already in the
  // table only has its counter raised.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    sql += "INSERT INTO import_folders (path, used) VALUES (" + SqlBlob(*it) +
           ", (SELECT COALESCE(MAX(used), 0) + 1 FROM import_folders)) ON CONFLICT(path) DO "
           "UPDATE SET used = excluded.used;";
  }
  sql +=
      "DELETE FROM import_folders WHERE path NOT IN (SELECT path FROM import_folders ORDER BY "
      "used DESC LIMIT " +
      std::to_string(kRememberedFolderLimit) +
      ");"
      "RELEASE remember_folders;";
  if (db.execute(sql)) return true;
  // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it closes it.
  db.execute("ROLLBACK TO remember_folders;");
  db.execute("RELEASE remember_folders;");
  return false;
}

std::vector<std::string> RescanList(CatalogDatabase& db) {
  std::vector<std::string> list;
  for (std::string& folder : RememberedFolders(db)) {
    // A folder that is absent now, perhaps on an unmounted drive, is left out of this list but
    // stays remembered.
    if (IsFolder(folder)) list.push_back(std::move(folder));
  }
  return list;
}

// Works in stages: load all records, stat each file, search the folders for the missing ones,
// write the relinks, then build the entries. Missing books get their entries last because only the
// outcome of the write decides between Relinked and Missing.
BookFileCheckResult CheckBookFiles(CatalogDatabase& db,
                                   const std::vector<std::string>& relinkFolders,
                                   const std::function<void(std::int64_t, std::int64_t)>& progress,
                                   const std::atomic<bool>& cancel) {
  BookFileCheckResult result;
  auto fail = [&](const std::string& error) {
    result.failed = true;
    result.error = error.empty() ? std::string("the catalogue could not be read") : error;
    return result;
  };
  bool ok = true;
  if (!HaveBookFileTables(db)) {
    // Without the tables no book can have a record, so all of them are counted here and there is
    // nothing to check.
    result.withoutRecord = Count(db, "SELECT COUNT(*) FROM books;", ok);
    if (!ok) return fail(db.lastError());
    if (progress) progress(0, 0);
    return result;
  }

  struct Recorded {
    BookFileRecord record;
    std::string title;
    bool missing = false;
  };
  std::vector<Recorded> records;
  // All rows are loaded before any file is touched, so no query stays open during the slow file
  // checks or the later updates. The join leaves out records whose book is gone.
  if (!db.query("SELECT f.book_id, b.title, f.path, f.size, f.modified_ns, f.hash FROM book_files "
                "AS f JOIN books AS b ON b.id = f.book_id ORDER BY f.book_id;")) {
    return fail(db.lastError());
  }
  while (db.nextRow()) {
    Recorded r;
    r.record = BookFileRecord{db.columnInteger64(0), db.columnText(2), db.columnInteger64(3),
                              db.columnInteger64(4), db.columnText(5)};
    r.title = db.columnText(1);
    records.push_back(std::move(r));
  }
  // nextRow ends the loop both at the last row and on an error, so the error code is what tells a
  // complete list from a cut-off one.
  const std::string readError = db.lastErrorCode() != 0 ? db.lastError() : std::string();
  db.finishQuery();
  if (!readError.empty()) return fail(readError);
  result.withoutRecord = Count(db,
                               "SELECT COUNT(*) FROM books AS b WHERE NOT EXISTS (SELECT 1 FROM "
                               "book_files AS f WHERE f.book_id = b.id);",
                               ok);
  if (!ok) return fail(db.lastError());

  const std::int64_t total = static_cast<std::int64_t>(records.size());
  if (progress) progress(0, total);
  std::vector<std::size_t> missing;  // positions in `records`
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (cancel.load()) {
      // Records not reached yet are neither counted nor listed, and the search for missing files
      // is skipped.
      result.cancelled = true;
      break;
    }
    Recorded& r = records[i];
    struct stat st {};
    if (::stat(r.record.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r.missing = true;
      // A changed file is only reported: it is not hashed and its record stays as it was.
      missing.push_back(i);
    } else if (st.st_size != r.record.size || ModifiedNs(st) != r.record.modifiedNs) {
      ++result.changed;
      result.entries.push_back(
          {r.record.bookId, r.title, r.record.path, std::string(), BookFileState::Changed});
    } else {
      ++result.found;
    }
    const auto checked = static_cast<std::int64_t>(i) + 1;
    // With 600 records this reports at 256 and 512; the call at the end of the method gives the
    // final figure.
    if (progress && (checked % kProgressEvery == 0)) progress(checked, total);
  }

  // Looked for once, in every folder at once: the files of the sizes that went missing, each
  // hashed only when a missing record has its size.
  std::map<std::int64_t, std::vector<std::string>> bySize;
  // Remembers the hash of each candidate, so several missing books of the same size do not read it
  // again. An empty text marks a file that could not be identified or no longer has the expected
  // size.
  std::unordered_map<std::string, std::string> hashes;
  std::map<std::size_t, BookFileRecord> relinks;  // position → the new record
  if (!missing.empty() && !result.cancelled) {
    std::unordered_set<std::int64_t> sizes;
    for (std::size_t i : missing) sizes.insert(records[i].record.size);
    // A file another record already points at belongs to that book.
    std::unordered_set<std::string> taken;
    for (const Recorded& r : records) {
      if (!r.missing) taken.insert(r.record.path);
    }
    std::vector<std::string> folders;
    std::set<std::string> seenFolders;
    // The caller's folders come before the remembered ones, so their files stand first among
    // candidates of the same size and win when identical copies exist.
    for (const std::string& f : relinkFolders) {
      const std::string folder = RecordedPath(f);
      if (seenFolders.insert(folder).second) folders.push_back(folder);
    }
    for (const std::string& f : RememberedFolders(db)) {
      if (seenFolders.insert(f).second) folders.push_back(f);
    }
    std::set<std::string> seenFiles;
    for (const std::string& folder : folders) {
      if (cancel.load()) break;
      if (!IsFolder(folder)) continue;
      for (std::string& path : BookFilesUnder(folder, &cancel)) {
        // Folders may lie inside one another, such as "/books" and "/books/new", and would then
        // list the same file twice.
        if (taken.count(path) || !seenFiles.insert(path).second) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::int64_t>(st.st_size);
        if (sizes.count(size)) bySize[size].push_back(std::move(path));
      }
    }
    if (cancel.load()) result.cancelled = true;

    // Each file found can serve one book only. If two missing books have the same content and one
    // copy turns up, the first in id order gets it and the other stays missing.
    std::unordered_set<std::string> used;
    for (std::size_t i : missing) {
      if (result.cancelled) break;
      const BookFileRecord& old = records[i].record;
      const auto candidates = bySize.find(old.size);
      if (candidates == bySize.end()) continue;
      for (const std::string& path : candidates->second) {
        if (cancel.load()) {
          result.cancelled = true;
          break;
        }
        if (used.count(path)) continue;
        auto known = hashes.find(path);
        if (known == hashes.end()) {
          const std::optional<FileIdentity> id = IdentifyFile(path);
          known = hashes.emplace(path, id && id->size == old.size ? id->hash : std::string()).first;
        }
        if (known->second.empty() || known->second != old.hash) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        used.insert(path);
        relinks[i] = BookFileRecord{old.bookId, path, old.size, ModifiedNs(st), old.hash};
        break;
      }
    }
  }

  // The relinks are written together: all of them or, when the catalogue refuses, none.
  if (!relinks.empty()) {
    // Matches found before a cancel are written too, as each was already confirmed by its hash.
    bool written = db.execute("SAVEPOINT relink_book_files;");
    for (auto it = relinks.begin(); written && it != relinks.end(); ++it) {
      written = db.execute("UPDATE book_files SET path = " + SqlBlob(it->second.path) +
                           ", modified_ns = " + std::to_string(it->second.modifiedNs) +
                           " WHERE book_id = " + std::to_string(it->second.bookId) + ";");
    }
    // The release counts as part of the write: when this is the outermost savepoint it commits,
    // and a commit can fail.
    written = written && db.execute("RELEASE relink_book_files;");
    if (!written) {
      result.failed = true;
      // Taken before the rollback statements run, since they could replace the message.
      result.error = db.lastError();
      db.execute("ROLLBACK TO relink_book_files;");
      db.execute("RELEASE relink_book_files;");
      // With the list emptied, the loop below reports these books as missing, which matches the
      // unchanged records.
      relinks.clear();
    }
  }

  for (std::size_t i : missing) {
    const Recorded& r = records[i];
    const auto relinked = relinks.find(i);
    if (relinked != relinks.end()) {
      ++result.relinked;
      result.entries.push_back({r.record.bookId, r.title, relinked->second.path, r.record.path,
                                BookFileState::Relinked});
    } else {
      ++result.missing;
      result.entries.push_back(
          {r.record.bookId, r.title, r.record.path, std::string(), BookFileState::Missing});
    }
  }
  // Changed books were added during the check and the others just now, each group in id order;
  // sorting merges the two.
  std::stable_sort(
      result.entries.begin(), result.entries.end(),
      [](const BookFileCheckEntry& a, const BookFileCheckEntry& b) { return a.bookId < b.bookId; });
  if (progress)
    progress(result.cancelled ? result.found + result.changed + result.missing : total, total);
  return result;
}

}  // namespace quillery
