// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/save_edits.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"
#include "catalog/write_failure.h"
#include "text/ascii.h"
#include "text/number.h"
#include "text/utf8.h"

namespace quillery {
namespace {

// Turns the editor's values into column texts and SQL, and loads, updates or deletes the book's
// row. LoadBookForEditor reads the row and UntouchedEdits turns it into edits with no flag set;
// once the editor has filled in current values and flags, BuildUpdateSql picks the loaded or the
// edited value per column and StoreBookEdits runs the result. The parsing and formatting helpers
// keep no state between calls. Storing and deleting both hold the connection from their first
// statement to the last result they read from it.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table directly, so it must be 1 to 12; IsValidCalendarDate checks that
// before it calls here.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

// Finds the extent of the number by hand and gives just that stretch to from_chars, which takes
// neither leading spaces nor a "+". For " +12.5x" the stretch is "12.5" and the result 12.5.
double ParseCost(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::size_t start = pos;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers while a lone "." is
  // not.
  std::size_t digits = 0;
  while (pos < text.size() && IsAsciiDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && IsAsciiDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return 0.0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    // The exponent joins the number only if a digit follows the "e" and its optional sign. In
    // "3e+" pos stays at the "e", and the text reads as 3.
    std::size_t e = pos + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (e < text.size() && IsAsciiDigit(text[e])) {
      while (e < text.size() && IsAsciiDigit(text[e])) ++e;
      pos = e;
    }
  }
  double value = 0.0;
  const auto r =
      std::from_chars(text.data() + start, text.data() + pos, value, std::chars_format::general);
  // Out of range is either an overflow (infinite) or an underflow (zero): both store 0.
  if (r.ec != std::errc() || !std::isfinite(value) || negative) return 0.0;
  return value > 0.0 ? value : 0.0;
}

std::string FormatCost(double cost) {
  if (!std::isfinite(cost) || cost == 0.0) cost = 0.0;  // also turns -0 into 0
  return TwoDecimals(cost);
}

// "a, b,," gives the pieces "a", "b" and two empty ones, and so the tokens "a" and "b".
std::vector<std::string> SplitTags(std::string_view tags) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // begin may equal the size, after a trailing comma or for an empty text; substr still allows
  // that position and yields an empty piece. Once no comma is left, begin becomes size + 1 and the
  // loop ends.
  while (begin <= tags.size()) {
    std::size_t comma = tags.find(',', begin);
    if (comma == std::string_view::npos) comma = tags.size();
    std::string piece(TrimSpaces(tags.substr(begin, comma - begin)));
    if (!piece.empty()) out.push_back(std::move(piece));
    begin = comma + 1;
  }
  return out;
}

std::string JoinTags(const std::vector<std::string>& tokens) {
  std::string out;
  // Counts the tokens written, not those looked at, so blank tokens use up none of the limit and
  // put no stray comma in the result.
  std::size_t taken = 0;
  for (const std::string& token : tokens) {
    if (taken == kSavedTagLimit) break;
    std::string piece(TrimSpaces(token));
    if (piece.empty()) continue;
    if (taken > 0) out.push_back(',');
    out += CutToUtf16Units(piece, kTagLengthLimit);
    ++taken;
  }
  return out;
}

bool TokensAccepted(std::size_t held, std::size_t adding) {
  // The field holds no more tags than a save keeps: a ninth would be shown and then dropped.
  return held + adding <= kSavedTagLimit;
}

// The comparison is made in 64 bits, before the narrowing: a stored 4294967297 gives 10 instead of
// wrapping round to 1.
int ClampRating(std::int64_t rating) {
  if (rating < 1) return 1;
  if (rating > 10) return 10;
  return static_cast<int>(rating);
}

// The month is settled in the first test because DaysInMonth uses it as an index. 2023-02-29 fails
// the second test, 2024-02-29 passes it.
bool IsValidCalendarDate(const CalendarDate& d) {
  if (d.year < 1601 || d.year > 9999 || d.month < 1 || d.month > 12) return false;
  return d.day >= 1 && d.day <= DaysInMonth(d.year, d.month);
}

std::string FormatDate(const CalendarDate& d) {
  char buf[16];
  // Fills the digits from the right and pads with zeros: 7 in width 2 gives "07". Digits beyond
  // the width would be dropped, so the date has to be valid, as DateToSave makes sure.
  auto put = [](char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(buf, d.year, 4);
  buf[4] = '-';
  put(buf + 5, d.month, 2);
  buf[7] = '-';
  put(buf + 8, d.day, 2);
  // The buffer has no terminating null; the length of ten marks the end.
  return std::string(buf, 10);
}

// What follows the tenth character is ignored: "2012-05-01T00:00:00+00:00" gives 2012-05-01.
// "2023-02-29" has the right shape but is no real date and gives nothing.
std::optional<CalendarDate> LeadingDate(std::string_view stored) {
  if (stored.size() < 10 || stored[4] != '-' || stored[7] != '-') return std::nullopt;
  // Reads stored without a bounds check; the size test above covers it, as the last position asked
  // for is 9.
  auto number = [&](std::size_t from, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (!IsAsciiDigit(stored[i])) return false;
      out = out * 10 + (stored[i] - '0');
    }
    return true;
  };
  CalendarDate d;
  if (!number(0, 4, d.year) || !number(5, 2, d.month) || !number(8, 2, d.day)) return std::nullopt;
  if (!IsValidCalendarDate(d)) return std::nullopt;
  return d;
}

// The limit applies to edited text alone; a longer loaded description goes back whole.
std::string DescriptionToSave(const EditedText& description) {
  return description.edited ? std::string(CutToUtf16Units(description.current, kDescriptionLimit))
                            : description.loaded;
}

std::string NotesToSave(const EditedText& notes) {
  return notes.edited ? std::string(CutToUtf16Units(notes.current, kNotesLimit)) : notes.loaded;
}

// An edited date that is not a valid one falls back to the loaded text too, so no malformed date
// reaches the column.
std::string DateToSave(const BookEdits& edits) {
  if (edits.dateEdited && IsValidCalendarDate(edits.pickedDate)) {
    return FormatDate(edits.pickedDate);
  }
  return edits.loadedDate;
}

// Works on the loaded double, not on the text in the field: an untouched NULL is shown as "0.00"
// but goes back as NULL.
std::string CostLiteralToSave(const BookEdits& edits) {
  if (edits.costEdited) return FormatCost(ParseCost(edits.costText));
  if (!edits.loadedCost) return "NULL";
  const double v = *edits.loadedCost;
  // SQL has no literal for not-a-number, and SQLite itself stores such a value as NULL.
  if (std::isnan(v)) return "NULL";
  // SQLite reads an overflowing literal as infinity, which is what was stored.
  if (std::isinf(v)) return v > 0 ? "9e999" : "-9e999";
  std::string two = TwoDecimals(v);
  // Reads the two-decimal text back to see whether it still means the same number. 12.5 becomes
  // "12.50" and matches; 7.999 becomes "8.00", does not match and goes on to the full form.
  double back = 0.0;
  std::from_chars(two.data(), two.data() + two.size(), back);
  if (back == v) return two;
  // A value that two decimals would change keeps all its digits.
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // here "7.999". It adds no terminator, so r.ptr gives the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// An untouched rating is not clamped: a stored 0 shows as 1 in the editor but is written back as
// 0.
std::string RatingLiteralToSave(const BookEdits& edits) {
  if (edits.ratingEdited) return Decimal(ClampRating(edits.rating));
  return edits.loadedRating ? Decimal(*edits.loadedRating) : std::string("NULL");
}

std::string TagsToSave(const BookEdits& edits) {
  return edits.tagsEdited ? JoinTags(edits.tokens) : edits.loadedTags;
}

// The values become part of the statement's text, so each quoted one must pass through SqlEscape;
// cost and rating go in bare because their functions return finished literals.
std::string BuildUpdateSql(const BookEdits& e) {
  auto text = [](const EditedText& t) { return SqlEscape(t.edited ? t.current : t.loaded); };
  // Each column after the one before it: quoted text, or a literal (cost, rating) as it is.
  struct Assignment {
    const char* column;
    std::string value;
    bool quoted;
  };
  const Assignment assignments[] = {
      {"title", text(e.title), true},
      {"author", text(e.author), true},
      {"publisher", text(e.publisher), true},
      {"genre", text(e.genre), true},
      {"language", text(e.language), true},
      {"identifier", text(e.identifier), true},
      {"isbn", text(e.isbn), true},
      {"rights", text(e.rights), true},
      {"date", SqlEscape(DateToSave(e)), true},
      {"description", SqlEscape(DescriptionToSave(e.description)), true},
      {"cost", CostLiteralToSave(e), false},
      {"currency", text(e.currency), true},
      {"tags", SqlEscape(TagsToSave(e)), true},
      {"notes", SqlEscape(NotesToSave(e.notes)), true},
      {"rating", RatingLiteralToSave(e), false},
  };
  std::string sql;
  sql.reserve(512 + e.description.current.size() + e.description.loaded.size() +
              e.notes.current.size() + e.notes.loaded.size());
  sql += "UPDATE books SET ";
  for (const Assignment& a : assignments) {
    sql += a.column;
    sql += a.quoted ? "='" : "=";
    sql += a.value;
    // Each assignment leaves a comma behind it, which is valid because modification_date always
    // follows.
    sql += a.quoted ? "', " : ", ";
  }
  sql += "modification_date=datetime('now') WHERE id=";
  sql += Decimal(e.id);
  sql += ";";
  return sql;
}

// LoadBookForEditor reads these columns by position, so a change to the list or its order must be
// made in both places.
std::string EditorSelectSql(std::int64_t id) {
  return "SELECT type, title, author, publisher, genre, language, identifier, isbn, description, "
         "rights, date, cost, rating, tags, notes, currency FROM books WHERE id=" +
         Decimal(id) + ";";
}

LoadedBook LoadBookForEditor(CatalogDatabase& db, std::int64_t id) {
  LoadedBook book;
  if (!db.query(EditorSelectSql(id))) return book;
  if (db.nextRow()) {
    book.found = true;
    book.type = db.columnText(0);
    book.title = db.columnText(1);
    book.author = db.columnText(2);
    book.publisher = db.columnText(3);
    book.genre = db.columnText(4);
    book.language = db.columnText(5);
    book.identifier = db.columnText(6);
    book.isbn = db.columnText(7);
    book.description = db.columnText(8);
    book.rights = db.columnText(9);
    book.date = db.columnText(10);
    if (!db.columnIsNull(11)) book.cost = db.columnReal(11);
    if (!db.columnIsNull(12)) book.rating = db.columnInteger64(12);
    book.tags = db.columnText(13);
    book.notes = db.columnText(14);
    book.currency = db.columnText(15);
  }
  // Also reached when no row came, so the query does not stay open on the connection.
  db.finishQuery();
  return book;
}

// Besides the loaded values it fills in what the controls would show for them, such as "0.00" for
// a NULL cost. With no flag set, those shown values do not reach the UPDATE.
BookEdits UntouchedEdits(const LoadedBook& book, std::int64_t id) {
  auto untouched = [](const std::string& value) { return EditedText{value, value, false}; };
  BookEdits e;
  e.id = id;
  e.title = untouched(book.title);
  e.author = untouched(book.author);
  e.publisher = untouched(book.publisher);
  e.genre = untouched(book.genre);
  e.language = untouched(book.language);
  e.identifier = untouched(book.identifier);
  e.isbn = untouched(book.isbn);
  e.rights = untouched(book.rights);
  e.description = untouched(book.description);
  e.notes = untouched(book.notes);
  e.currency = untouched(book.currency);
  e.loadedDate = book.date;
  // Without a leading date this is 0-0-0, which is invalid, so DateToSave would keep the loaded
  // text even if the date were flagged as edited.
  e.pickedDate = LeadingDate(book.date).value_or(CalendarDate{});
  e.loadedCost = book.cost;
  e.costText = FormatCost(book.cost.value_or(0.0));
  e.loadedTags = book.tags;
  e.tokens = SplitTags(book.tags);
  e.loadedRating = book.rating;
  e.rating = ClampRating(book.rating.value_or(0));
  return e;
}

StoreOutcome StoreBookEdits(CatalogDatabase& db, const BookEdits& edits, WriteFailure* failure) {
  // The count of changed rows belongs to the connection: no other thread's statement may come
  // between the UPDATE and reading it.
  ConnectionHold hold(db);
  if (!db.execute(BuildUpdateSql(edits))) {
    KeepFailure(db, failure);
    return StoreOutcome::Failed;
  }
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // no row has this id.
  return sqlite3_changes(db.handle()) > 0 ? StoreOutcome::Stored : StoreOutcome::Missing;
}

std::string DeleteBookSql(std::int64_t id) {
  return "DELETE FROM books WHERE id = " + Decimal(id) + ";";
}

bool DeleteBookEntry(CatalogDatabase& db, std::int64_t id, WriteFailure* failure) {
  ConnectionHold hold(db);
  // A savepoint, not a transaction: the import worker's batch may be open on the connection.
  const bool transactionBefore = db.inTransaction();
  // The transaction state is read before this statement, because a savepoint outside a transaction
  // opens one itself.
  if (!db.execute("SAVEPOINT delete_book;")) {
    KeepFailure(db, failure);
    return false;
  }
  // The steps stop at the first failure. Releasing the savepoint commits the deletion when no
  // transaction was open; otherwise it becomes part of the open one.
  if (!db.execute(DeleteBookSql(id)) || !PurgeDeletedBook(db, id) ||
      !db.execute("RELEASE delete_book;")) {
    // The reason is kept first, since the statements that undo the savepoint could replace the
    // connection's last error.
    KeepFailure(db, failure);
    AbandonSavepoint(db, "delete_book", transactionBefore);
    return false;
  }
  // The log still holds the pages as they were; fails harmlessly while a batch is open (its
  // commit and the next checkpoint then carry the deletion into the file).
  db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
  // The checkpoint's result does not count: the row is already deleted by then.
  return true;
}

std::string DeleteQuestion(std::string_view title) {
  std::string q = "Do you want to delete the entry for \u201C";
  q += title;
  q += "\u201D?\n";
  return q;
}

std::string DeleteFailureText(std::string_view title, std::string_view reason) {
  std::string text = "Could not delete the entry for \u201C";
  text += title;
  text += "\u201D: ";
  text += reason;
  text += "\n";
  return text;
}

}  // namespace quillery
