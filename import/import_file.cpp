// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/import_file.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>

#include "catalog/book_file_tables.h"
#include "catalog/sql_text.h"
#include "imaging/thumbnails.h"
#include "import/comic_reader.h"
#include "import/epub_reader.h"
#include "import/kindle_reader.h"
#include "import/pdf_reader.h"
#include "text/ascii.h"
#include "text/date.h"
#include "text/utf8.h"

namespace quillery {

namespace {

// Type is compared exactly with an already lower-cased extension, so a table entry must be lower
// case to be found.
struct Reader {
  const char* type;
  void (*read)(const std::string& path, BookMetadata& book);
};

// The extension alone chooses the reader; anything else is not a book for us.
constexpr Reader kReaders[] = {
    {"epub", ReadEpub},   {"cbz", ReadComicArchive}, {"pdf", ReadPdf},
    {"mobi", ReadKindle}, {"azw3", ReadKindle},
};

constexpr std::size_t kTitleLimit = 256;
constexpr std::size_t kAuthorLimit = 100;
constexpr std::size_t kGenreLimit = 100;

// The test for one column. A value is looked for trimmed, as the rule for duplicates reads,
// and also as the row will store it (cut to the column's limit, spaces kept): the unique index
// compares that form, and a book already held must be skipped, never refused by the index.
std::string SameValue(const char* column, std::string_view value, std::size_t limit) {
  const std::string trimmed(TrimSpaces(value));
  const std::string stored(CutToCodePoints(value, limit));
  std::string sql = std::string("LOWER(") + column + ")";
  // "Dune" is the same in both forms and needs one comparison. " Dune", or a title longer than 256
  // code points, gives two different forms and takes the IN branch.
  if (stored == trimmed) return sql + "=LOWER('" + SqlEscape(trimmed) + "')";
  return sql + " IN (LOWER('" + SqlEscape(trimmed) + "'), LOWER('" + SqlEscape(stored) + "'))";
}

// The book the rule for duplicates finds, if any.
std::optional<std::int64_t> DuplicateOf(CatalogDatabase& db, const BookMetadata& book) {
  constexpr std::size_t kUncut = std::string::npos;
  const std::string sql = "SELECT id FROM books WHERE " +
                          SameValue("title", book.title, kTitleLimit) + " AND " +
                          SameValue("author", book.author, kAuthorLimit) + " AND " +
                          SameValue("type", book.type, kUncut) + " LIMIT 1;";
  std::optional<std::int64_t> id;
  if (db.query(sql) && db.nextRow()) id = db.columnInteger64(0);
  db.finishQuery();
  return id;
}

// A book still in the catalogue whose recorded file has this size and content.
std::optional<BookFileRecord> RecordWithContent(CatalogDatabase& db, const FileIdentity& file) {
  std::optional<BookFileRecord> record;
  if (db.query("SELECT f.book_id, f.path, f.modified_ns FROM book_files AS f WHERE f.size = " +
               std::to_string(file.size) + " AND f.hash = " + SqlQuote(file.hash) +
               " AND EXISTS (SELECT 1 FROM books AS b WHERE b.id = f.book_id) "
               "ORDER BY f.book_id LIMIT 1;") &&
      db.nextRow()) {
    record = BookFileRecord{db.columnInteger64(0), db.columnText(1), file.size,
                            db.columnInteger64(2), file.hash};
  }
  db.finishQuery();
  return record;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Undoes the savepoint through SQLite itself, so that the thread's last error stays the one
// that made it fail: the batch decides from it whether the catalogue takes more writes.
void RollBackKeepingError(CatalogDatabase& db, const char* savepoint) {
  const std::string sql = std::string("ROLLBACK TO ") + savepoint + "; RELEASE " + savepoint + ";";
  sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr);
}

// For a file whose book the catalogue holds: this file becomes the book's record when the book
// has none or one whose file is gone (Located), or one for this path that is out of date.
ImportOutcome Held(CatalogDatabase& db, std::int64_t bookId, const std::string& recorded,
                   const std::optional<FileIdentity>& file, bool haveTables,
                   ImportReporter& reporter) {
  if (!haveTables || !file) return ImportOutcome::Duplicate;
  const std::optional<BookFileRecord> old = ReadBookFile(db, bookId);
  if (old && old->path != recorded && IsRegularFile(old->path)) return ImportOutcome::Duplicate;
  if (old && old->path == recorded && old->size == file->size && old->hash == file->hash &&
      old->modifiedNs == file->modifiedNs) {
    return ImportOutcome::Duplicate;
  }
  if (!WriteBookFile(db, {bookId, recorded, file->size, file->modifiedNs, file->hash})) {
    // The book itself is held all the same; only where its file is stays unknown.
    reporter.ShowError("Error!", "Database insert failed: " + db.lastError() + "\n");
    return ImportOutcome::Duplicate;
  }
  // The same path brought up to date is no new location.
  return old && old->path == recorded ? ImportOutcome::Duplicate : ImportOutcome::Located;
}

std::string InsertStatement(const BookMetadata& book) {
  const std::string* texts[] = {&book.type,   &book.title,    &book.author,      &book.publisher,
                                &book.genre,  &book.language, &book.identifier,  &book.isbn,
                                &book.rights, &book.date,     &book.description, &book.copyright};
  std::string sql =
      "INSERT INTO books (type, title, author, publisher, genre, language, identifier, isbn, "
      "rights, date, description, copyright, number, count, rating, cost, currency, "
      "creation_date, modification_date) VALUES ('";
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (i > 0) sql += "', '";
    sql += SqlEscape(*texts[i]);
  }
  sql += "', " + std::to_string(book.number) + ", " + std::to_string(book.count) + ", 1, 0, '" +
         SqlEscape("USD") + "', datetime('now'), datetime('now'));";
  return sql;
}

void ReleaseCover(BookMetadata& book) {
  // clear() alone keeps the capacity; shrink_to_fit() asks for the memory back, which matters when
  // covers are large.
  book.coverBytes.clear();
  book.coverBytes.shrink_to_fit();
}

}  // namespace

std::string FileExtension(std::string_view path) {
  // The index is unsigned, so the test comes before the decrement; an empty path skips the loop.
  // "/books/Dune.v2.EPUB" gives "EPUB", "/books/.epub" gives nothing.
  for (std::size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == ' ' || c == '/') return {};
    if (c == '.') {
      if (i > 0 && (path[i - 1] == '/' || path[i - 1] == '\\')) return {};
      return std::string(path.substr(i + 1));
    }
  }
  return {};
}

std::string FileTitle(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot counts: "/books/Dune.Part.1.epub" becomes "Dune.Part.1".
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

namespace {

// The result points into the static table, so it stays valid; null means that no reader takes the
// type.
const Reader* ReaderFor(const std::string& type) {
  for (const Reader& r : kReaders) {
    if (type == r.type) return &r;
  }
  return nullptr;
}

}  // namespace

bool HasReader(std::string_view path) {
  return ReaderFor(AsciiLower(FileExtension(path))) != nullptr;
}

namespace {

void Read(const Reader& reader, const std::string& path, BookMetadata& book) {
  try {
    reader.read(path, book);
  } catch (...) {
    // A reader that gives up half-way leaves what it found; the defaults fill the rest.
  }
}

// The steps after the reader. `ready` is the thumbnail made ahead (the cover bytes already
// released), or null to make it here, after the insert, as a single import does. `file` is the
// file's identity taken ahead, or null to take it here.
ImportOutcome Store(CatalogDatabase& db, const std::string& path, BookMetadata& book,
                    std::optional<std::string>* ready, const std::optional<FileIdentity>* file,
                    ImportReporter& reporter) {
  if (book.date.empty()) book.date = Today();
  if (book.title.empty()) book.title = FileTitle(path);
  if (book.author.empty()) book.author = "Unknown";
  if (book.publisher.empty()) book.publisher = "Unknown";
  if (book.genre.empty()) book.genre = "Unknown";

  const std::optional<FileIdentity> identity = file ? *file : IdentifyFile(path);
  const bool haveTables = identity && HaveBookFileTables(db);
  const std::string recorded = identity ? RecordedPath(path) : std::string();

  // The same file as a book's recorded one is that book, whatever the user has renamed it to.
  if (haveTables) {
    if (const std::optional<BookFileRecord> same = RecordWithContent(db, *identity)) {
      ReleaseCover(book);
      return Held(db, same->bookId, recorded, identity, haveTables, reporter);
    }
  }
  if (const std::optional<std::int64_t> held = DuplicateOf(db, book)) {
    ReleaseCover(book);
    return Held(db, *held, recorded, identity, haveTables, reporter);
  }
  book.title = std::string(CutToCodePoints(book.title, kTitleLimit));
  book.author = std::string(CutToCodePoints(book.author, kAuthorLimit));
  book.genre = std::string(CutToCodePoints(book.genre, kGenreLimit));

  // The row and its file's record, together or not at all.
  constexpr const char* kSavepoint = "store_book";
  if (haveTables && !db.execute(std::string("SAVEPOINT ") + kSavepoint + ";")) {
    const std::string text = "Database insert failed: " + db.lastError() + "\n";
    ReleaseCover(book);
    reporter.ShowError("Error!", text);
    return ImportOutcome::Failed;
  }
  if (!db.execute(InsertStatement(book))) {
    const std::string text = "Database insert failed: " + db.lastError() + "\n";
    if (haveTables) RollBackKeepingError(db, kSavepoint);
    ReleaseCover(book);
    reporter.ShowError("Error!", text);
    return ImportOutcome::Failed;
  }

  std::int64_t id = 0;
  if (db.query("SELECT last_insert_rowid();") && db.nextRow()) id = db.columnInteger64(0);
  db.finishQuery();

  if (haveTables) {
    if (!WriteBookFile(db, {id, recorded, identity->size, identity->modifiedNs, identity->hash}) ||
        !db.execute(std::string("RELEASE ") + kSavepoint + ";")) {
      const std::string text = "Database insert failed: " + db.lastError() + "\n";
      RollBackKeepingError(db, kSavepoint);
      ReleaseCover(book);
      reporter.ShowError("Error!", text);
      return ImportOutcome::Failed;
    }
  }

  std::optional<std::string> thumbnail;
  if (ready != nullptr) {
    thumbnail = std::move(*ready);
    ready->reset();
  } else if (!book.coverBytes.empty()) {
    thumbnail = MakeThumbnail(book.coverBytes);
  }
  ReleaseCover(book);
  if (thumbnail) {
    const std::string sql = "UPDATE books SET imageData='" + SqlEscape(*thumbnail) +
                            "' WHERE id=" + std::to_string(id) + ";";
    thumbnail.reset();
    if (!db.execute(sql)) {
      reporter.ShowError("Error!", "Failed to update imageData: " + db.lastError() + "\n");
    }
  }
  return ImportOutcome::Inserted;
}

}  // namespace

ImportOutcome ImportFile(CatalogDatabase& db, const std::string& path, ImportReporter& reporter) {
  BookMetadata book;
  book.type = AsciiLower(FileExtension(path));
  const Reader* reader = ReaderFor(book.type);
  if (!reader) return ImportOutcome::NotABook;
  if (RecordedUnchanged(db, path)) return ImportOutcome::Duplicate;
  Read(*reader, path, book);
  return Store(db, path, book, nullptr, nullptr, reporter);
}

ImportOutcome StoreBook(CatalogDatabase& db, const std::string& path, BookMetadata& book,
                        ImportReporter& reporter) {
  return Store(db, path, book, nullptr, nullptr, reporter);
}

PreparedBook PrepareBook(const std::string& path) {
  PreparedBook prepared;
  prepared.book.type = AsciiLower(FileExtension(path));
  const Reader* reader = ReaderFor(prepared.book.type);
  if (!reader) return prepared;
  prepared.isBook = true;
  Read(*reader, path, prepared.book);
  if (!prepared.book.coverBytes.empty()) {
    try {
      prepared.thumbnail = MakeThumbnail(prepared.book.coverBytes);
    } catch (...) {
      prepared.thumbnail.reset();
    }
    ReleaseCover(prepared.book);
  }
  // After the reader, so that most of the file is in the page cache already.
  prepared.file = IdentifyFile(path);
  return prepared;
}

PreparedBook PrepareBookFor(CatalogDatabase& db, const std::string& path) {
  if (ReaderFor(AsciiLower(FileExtension(path))) && RecordedUnchanged(db, path)) {
    PreparedBook skipped;
    skipped.isBook = true;
    skipped.recordedUnchanged = true;
    return skipped;
  }
  return PrepareBook(path);
}

ImportOutcome StorePreparedBook(CatalogDatabase& db, const std::string& path,
                                PreparedBook& prepared, ImportReporter& reporter) {
  if (prepared.recordedUnchanged) {
    // Looked up again here: the book may have been deleted since the reading thread looked.
    if (RecordedUnchanged(db, path)) return ImportOutcome::Duplicate;
    prepared = PrepareBook(path);
  }
  if (!prepared.isBook) return ImportOutcome::NotABook;
  return Store(db, path, prepared.book, &prepared.thumbnail, &prepared.file, reporter);
}

}  // namespace quillery
