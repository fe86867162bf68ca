// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the metadata editor writes back: the rules that turn the editor's values into column
// values, and the one UPDATE statement that stores them. No Qt here; the editor window hands
// over plain texts and flags.
//
// A value the user did not touch is written back exactly as it was loaded. The editor's limits
// (field lengths, the 4096/1024 cut of description and notes, the date picker's format) exist
// to shape what the user types; applying them to untouched values would silently cut long
// descriptions or replace dates such as "2012-05-01T00:00:00+00:00" on a save of the rating.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

class CatalogDatabase;
struct WriteFailure;

inline constexpr std::size_t kDescriptionLimit = 4096;
inline constexpr std::size_t kNotesLimit = 1024;
inline constexpr std::size_t kTagLengthLimit = 20;
inline constexpr std::size_t kSavedTagLimit = 8;

inline constexpr const char* kUpdateFailedMessage = "Failed to update the Book entry: ";
// Another program deleted the row while the editor was open.
inline constexpr const char* kBookGoneMessage =
    "This book is no longer in the catalogue; your changes were not saved.\n";

// Lengths the editor counts are UTF-16 code units (Utf16Length, CutToUtf16Units of text/utf8.h).

// The cost field read as a decimal number: leading spaces and a sign, digits with an optional
// "." fraction and exponent; reading stops at the first character that does not fit and no
// digits read as 0. Negative, infinite (overflowing) and not-a-number values read as 0.
double ParseCost(std::string_view text);
// Exactly two decimals and a "." point whatever the locale: 3 → "3.00", 7.999 → "8.00".
// Not-a-number and infinite values give "0.00".
std::string FormatCost(double cost);

// Stored tags → the editor's initial tokens: split at every ",", trimmed, empty pieces dropped.
std::vector<std::string> SplitTags(std::string_view tags);
// Tokens → stored tags: trimmed, empty ones skipped, each cut to 20 units, at most 8, joined by
// ",".
std::string JoinTags(const std::vector<std::string>& tokens);
// Whether the token field may take `adding` more tokens while it holds `held`.
bool TokensAccepted(std::size_t held, std::size_t adding);

// The spin box's range: 0 (and below) shows as 1, above 10 as 10.
int ClampRating(std::int64_t rating);

struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const CalendarDate&) const = default;
};
// A real calendar date from 1601-01-01 to 9999-12-31 (Gregorian leap years).
bool IsValidCalendarDate(const CalendarDate& date);
// "yyyy-MM-dd", four, two and two digits.
std::string FormatDate(const CalendarDate& date);
// The date the picker starts from: the stored text's first ten characters when they are a
// valid "yyyy-MM-dd" date; nothing otherwise (the editor then starts from today).
std::optional<CalendarDate> LeadingDate(std::string_view stored);

// One text control of the editor as the save sees it.
struct EditedText {
  std::string loaded;   // the column as read ("" for NULL)
  std::string current;  // what the control holds now
  bool edited = false;  // the control no longer holds what loading put in it
};

// Everything the save needs from the editor.
struct BookEdits {
  std::int64_t id = 0;
  EditedText title, author, publisher, genre, language, identifier, isbn, rights;
  EditedText description;  // cut to 4096 units when edited
  EditedText notes;        // cut to 1024 units when edited
  EditedText currency;

  std::string loadedDate;
  bool dateEdited = false;
  CalendarDate pickedDate;

  std::optional<double> loadedCost;  // nothing for NULL
  bool costEdited = false;
  std::string costText;

  std::string loadedTags;
  bool tagsEdited = false;
  std::vector<std::string> tokens;

  std::optional<std::int64_t> loadedRating;  // nothing for NULL
  bool ratingEdited = false;
  int rating = 1;
};

// The column values the UPDATE carries, after the rules.
std::string DescriptionToSave(const EditedText& description);
std::string NotesToSave(const EditedText& notes);
std::string DateToSave(const BookEdits& edits);
// SQL literals (never quoted text): "12.50", "NULL".
std::string CostLiteralToSave(const BookEdits& edits);
std::string RatingLiteralToSave(const BookEdits& edits);
std::string TagsToSave(const BookEdits& edits);

// The one UPDATE statement of a save; modification_date becomes the current UTC time.
std::string BuildUpdateSql(const BookEdits& edits);

// The editor's row: type, title, author, publisher, genre, language, identifier, isbn,
// description, rights, date, cost, rating, tags, notes, currency.
std::string EditorSelectSql(std::int64_t id);

// The row as the editor loads it. Text columns read NULL as ""; cost and rating keep NULL apart
// so that an untouched NULL is written back as NULL.
struct LoadedBook {
  bool found = false;
  std::string type, title, author, publisher, genre, language, identifier, isbn, description,
      rights, date, tags, notes, currency;
  std::optional<double> cost;
  std::optional<std::int64_t> rating;
};
// Nothing found (failed query or no row) leaves every value empty.
LoadedBook LoadBookForEditor(CatalogDatabase& db, std::int64_t id);

// Edits that change nothing yet: every control holding what loading put in it.
BookEdits UntouchedEdits(const LoadedBook& book, std::int64_t id);

// Runs the UPDATE. Missing when it changed no row: the book is no longer in the catalogue.
// Failed with SQLite's reason in *failure (when one is wanted) and in lastError().
enum class StoreOutcome { Stored, Missing, Failed };
StoreOutcome StoreBookEdits(CatalogDatabase& db, const BookEdits& edits,
                            WriteFailure* failure = nullptr);

// Deleting one entry.
std::string DeleteBookSql(std::int64_t id);
// Deletes the row and everything derived from it, at once: the search's entries go with the row
// (its triggers), the index partition that held them is rewritten, and the write-ahead log is
// folded into the file, so no text of the book stays in any file of the catalogue. False when
// the row could not be deleted (nothing is then changed), with SQLite's reason in *failure when
// one is wanted.
bool DeleteBookEntry(CatalogDatabase& db, std::int64_t id, WriteFailure* failure = nullptr);
std::string DeleteQuestion(std::string_view title);
// "Could not delete the entry for “title”: " + SQLite's reason + "\n".
std::string DeleteFailureText(std::string_view title, std::string_view reason);

}  // namespace quillery
