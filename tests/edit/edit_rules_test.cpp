// SPDX-License-Identifier: GPL-3.0-or-later
// The editor's save, cover-replacement and delete rules, run against real catalogue files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"
#include "catalog/write_failure.h"
#include "edit/cover_rules.h"
#include "edit/save_edits.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

// A catalogue in a temporary folder holding one book with values worth preserving.
class EditCatalog : public ::testing::Test {
 protected:
  // Opening the database in the still empty folder builds the books table, so the insert needs no
  // schema of its own. A fatal failure here, or inside InsertBook, keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(db_.open()) << db_.lastError();
    InsertBook();
  }

  // The DELETE comes first because the row has the fixed id 7: without it a second call would
  // break on the primary key. SavedValuesFollowTheRules calls this again before each case.
  void InsertBook() {
    ASSERT_TRUE(db_.execute("DELETE FROM books;"));
    // The tags are untidy on purpose: split and joined again they would read 'a,b,c', so a save
    // that rewrites untouched tags shows up. The old modification date likewise tells a refused
    // save from one that went through.
    ASSERT_TRUE(db_.execute(
        "INSERT INTO books (id, type, title, author, publisher, genre, language, identifier, isbn, "
        "description, rights, date, cost, rating, tags, notes, currency, imageData, "
        "modification_date) VALUES (7, 'epub', 'Old Title', 'Ann Author', 'Pub', 'Fantasy', "
        "'English', 'urn:x', '978', 'A description.', 'CC', '2012-05-01T00:00:00+00:00', 9.5, 4, "
        "'a, b,,c ,', 'n', 'EUR', 'IMAGEDATA', '2000-01-01 00:00:00');"))
        << db_.lastError();
  }

  // The value is copied into a string before finishQuery ends the result set. A NULL reads as an
  // empty string here, so tests that must tell the two apart select typeof() instead, while a row
  // that is gone gives "<no row>".
  std::string Text(const std::string& sql) {
    EXPECT_TRUE(db_.query(sql)) << db_.lastError();
    std::string v = db_.nextRow() ? db_.columnText(0) : "<no row>";
    db_.finishQuery();
    return v;
  }
  // The argument is pasted into the statement, so it may be a whole SQL expression, such as
  // typeof(cost).
  std::string Column(const std::string& column) {
    return Text("SELECT " + column + " FROM books WHERE id=7;");
  }
  // Storing this result unchanged writes the loaded values back, so a test sets just the fields it
  // is about, together with their flags.
  BookEdits Loaded() {
    const LoadedBook book = LoadBookForEditor(db_, 7);
    EXPECT_TRUE(book.found);
    return UntouchedEdits(book, 7);
  }
  // Text and flag go together: a 5000-character description is cut to 4096 when flagged as edited,
  // but goes back whole when it is not.
  static void Edit(EditedText& field, std::string value) {
    field.current = std::move(value);
    field.edited = true;
  }

  // The folder must stay declared before the database: the next initializer calls dir_.file(), and
  // members are destroyed in reverse, so the connection goes before the folder it lives in.
  TempDir dir_;
  CatalogDatabase db_{dir_.file("books.db")};
};

TEST_F(EditCatalog, StatementIsBuiltPieceByPieceWithEveryTextQuoted) {
  BookEdits e = Loaded();
  Edit(e.title, "O'Brien's Tale");
  Edit(e.notes, "it's");
  e.costEdited = true;
  e.costText = "3";
  e.tagsEdited = true;
  e.tokens = {"x'y", "z"};
  e.ratingEdited = true;
  e.rating = 6;
  // Untouched columns are written too, in a fixed order. The typed cost 3 becomes 3.00, and the
  // two tokens are joined first and then quoted as one literal, 'x''y,z'.
  EXPECT_EQ(BuildUpdateSql(e),
            "UPDATE books SET title='O''Brien''s Tale', author='Ann Author', publisher='Pub', "
            "genre='Fantasy', language='English', identifier='urn:x', isbn='978', rights='CC', "
            "date='2012-05-01T00:00:00+00:00', description='A description.', cost=3.00, "
            "currency='EUR', tags='x''y,z', notes='it''s', rating=6, "
            "modification_date=datetime('now') WHERE id=7;");
  // Running the statement shows that SQLite reads the doubled quotes back as single ones, which
  // the comparison of text alone does not.
  ASSERT_EQ(StoreBookEdits(db_, e), StoreOutcome::Stored) << db_.lastError();
  EXPECT_EQ(Column("title"), "O'Brien's Tale");
}

// Each case edits one control, saves, and reads one column back.
struct SaveCase {
  // Put into the failure output by SCOPED_TRACE, as the cases share the same assertions.
  const char* name;
  std::function<void(BookEdits&)> edit;
  const char* column;  // an SQL expression over the row
  // Compared as text, which is why the costs are read through printf with two decimals.
  std::string expected;
};

TEST_F(EditCatalog, SavedValuesFollowTheRules) {
  // One of the lambdas below captures this by reference, so it has to outlive the table of cases.
  const std::string longText(5000, 'd');
  const std::vector<SaveCase> cases = {
      {"cost 12.5", [](BookEdits& e) { e.costEdited = true, e.costText = "12.5"; },
       "printf('%.2f', cost)", "12.50"},
      {"cost -4", [](BookEdits& e) { e.costEdited = true, e.costText = "-4"; },
       "printf('%.2f', cost)", "0.00"},
      {"cost abc", [](BookEdits& e) { e.costEdited = true, e.costText = "abc"; },
       "printf('%.2f', cost)", "0.00"},
      {"cost 7.999", [](BookEdits& e) { e.costEdited = true, e.costText = "7.999"; },
       "printf('%.2f', cost)", "8.00"},
      {"cost overflowing to infinity",
       [](BookEdits& e) { e.costEdited = true, e.costText = "1e999"; }, "printf('%.2f', cost)",
       "0.00"},
      {"cost is a real number", [](BookEdits& e) { e.costEdited = true, e.costText = "5"; },
       "typeof(cost)", "real"},
      {"tokens a, space, b",
       [](BookEdits& e) {
         // The middle token is blank once its space is trimmed and is dropped, so the result is
         // "a,b" and not "a,,b".
         e.tagsEdited = true, e.tokens = {"a", " ", "b"};
       },
       "tags", "a,b"},
      {"nine tokens keep eight",
       [](BookEdits& e) {
         e.tagsEdited = true, e.tokens = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
       },
       "tags", "1,2,3,4,5,6,7,8"},
      {"a 25-character token keeps 20",
       [](BookEdits& e) { e.tagsEdited = true, e.tokens = {"abcdefghijklmnopqrstuvwxy"}; }, "tags",
       "abcdefghijklmnopqrst"},
      {"all tokens removed", [](BookEdits& e) { e.tagsEdited = true, e.tokens = {}; }, "tags", ""},
      {"picked 1969-12-31 stays",
       [](BookEdits& e) {
         // One day before the Unix epoch: a picked date must not pass through a conversion that
         // treats zero or negative times as no date. It is stored without a time part.
         e.dateEdited = true, e.pickedDate = {1969, 12, 31};
       },
       "date", "1969-12-31"},
      {"picked 1970-01-01 stays",
       [](BookEdits& e) {
         e.dateEdited = true, e.pickedDate = {1970, 1, 1};
       },
       "date", "1970-01-01"},
      {"picked 1601-01-01 stays",
       [](BookEdits& e) {
         // The early end of the range: LeadingDate refuses the day before this one, 1600-12-31.
         e.dateEdited = true, e.pickedDate = {1601, 1, 1};
       },
       "date", "1601-01-01"},
      {"untouched date survives a save of the rating",
       [](BookEdits& e) { e.ratingEdited = true, e.rating = 9; }, "date || '|' || rating",
       "2012-05-01T00:00:00+00:00|9"},
      {"edited description is cut to 4096", [&](BookEdits& e) { Edit(e.description, longText); },
       "length(description)", "4096"},
      {"edited notes are cut to 1024", [&](BookEdits& e) { Edit(e.notes, std::string(1500, 'n')); },
       "length(notes)", "1024"},
      {"rating 0 becomes 1", [](BookEdits& e) { e.ratingEdited = true, e.rating = 0; }, "rating",
       "1"},
      {"rating 12 becomes 10", [](BookEdits& e) { e.ratingEdited = true, e.rating = 12; }, "rating",
       "10"},
      {"untouched tags written as loaded", [](BookEdits&) {}, "tags", "a, b,,c ,"},
      {"type and cover are not touched", [](BookEdits& e) { Edit(e.title, "New"); },
       "type || imageData", "epubIMAGEDATA"},
      {"modification date is the current UTC time", [](BookEdits&) {},
       "abs(julianday('now') - julianday(modification_date)) * 86400 < 10", "1"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    InsertBook();  // a fresh row for every case
    BookEdits e = Loaded();
    // The edits start from the row just inserted, so nothing carries over from the case before.
    c.edit(e);
    ASSERT_EQ(StoreBookEdits(db_, e), StoreOutcome::Stored) << db_.lastError();
    EXPECT_EQ(Column(c.column), c.expected);
  }
}

TEST_F(EditCatalog, UntouchedValuesAreWrittenBackExactlyAsLoaded) {
  // Longer than the 4096 characters an edited description may have, so a limit applied to an
  // untouched field would show as a shortened text.
  const std::string description(5000, 'x');
  const std::string publisher(150, 'p');
  ASSERT_TRUE(db_.execute("UPDATE books SET description='" + description + "', publisher='" +
                          publisher + "', cost=12.345, rating=NULL, currency='' WHERE id=7;"));
  BookEdits e = Loaded();
  // With the flag off, the NULL rating must go back as NULL and not be pulled up to 1, the lowest
  // rating an edit can store.
  e.ratingEdited = false;
  ASSERT_EQ(StoreBookEdits(db_, e), StoreOutcome::Stored) << db_.lastError();
  EXPECT_EQ(Column("description"), description);
  EXPECT_EQ(Column("publisher"), publisher);
  // Formatting the cost anew would leave two decimals; the third one shows that the loaded number
  // was written back.
  EXPECT_EQ(Column("cost"), "12.345");
  EXPECT_EQ(Column("typeof(rating)"), "null");
  EXPECT_EQ(Column("currency"), "");

  // A missing cost is a case of its own: written back as 0.00 it would turn an unknown price into
  // a free book.
  ASSERT_TRUE(db_.execute("UPDATE books SET cost=NULL WHERE id=7;"));
  ASSERT_EQ(StoreBookEdits(db_, Loaded()), StoreOutcome::Stored) << db_.lastError();
  EXPECT_EQ(Column("typeof(cost)"), "null");
}

TEST_F(EditCatalog, FailingUpdateChangesNothingAndReportsTheError) {
  // The trigger aborts UPDATE statements alone, so loading the row and reading it back afterwards
  // still work.
  ASSERT_TRUE(
      db_.execute("CREATE TRIGGER refuse BEFORE UPDATE ON books "
                  "BEGIN SELECT RAISE(ABORT, 'catalogue is read-only'); END;"));
  BookEdits e = Loaded();
  Edit(e.title, "Changed");
  WriteFailure failure;
  EXPECT_EQ(StoreBookEdits(db_, e, &failure), StoreOutcome::Failed);
  // The connection's error has to be checked before Column runs, since a new query starts with a
  // clean one. The WriteFailure carries the message to the caller as well.
  EXPECT_NE(db_.lastError().find("catalogue is read-only"), std::string::npos);
  EXPECT_NE(failure.message.find("catalogue is read-only"), std::string::npos);
  EXPECT_EQ(Column("title || modification_date"), "Old Title2000-01-01 00:00:00");
}

// Another program deleted the row while the editor was open: the UPDATE succeeds but changes
// nothing, and the save must say so instead of passing for stored.
TEST_F(EditCatalog, UpdateOfARowAnotherProgramDeletedIsMissingNotStored) {
  // The edits are loaded while the row still exists, as in an editor that was opened before the
  // deletion.
  BookEdits e = Loaded();
  Edit(e.title, "Changed");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM books WHERE id=7;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The delete was committed on its own and the connection is closed before the save, so the
  // UPDATE meets no lock, just no matching row.
  sqlite3_close(other);
  EXPECT_EQ(StoreBookEdits(db_, e), StoreOutcome::Missing);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM books;"), "0");
}

TEST_F(EditCatalog, LoadingReadsTheRowAndAMissingRowGivesEmptyValues) {
  const LoadedBook book = LoadBookForEditor(db_, 7);
  EXPECT_EQ(book.type, "epub");
  EXPECT_EQ(book.currency, "EUR");
  EXPECT_EQ(book.cost, 9.5);
  EXPECT_EQ(book.rating, 4);
  const LoadedBook none = LoadBookForEditor(db_, 99);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.title, "");
  // The rating is optional, so a missing one stays distinct from a number; the text fields simply
  // come back empty.
  EXPECT_FALSE(none.rating.has_value());
  // The cover's column is left out of this list: imageData is written by its own statement,
  // CoverUpdateSql, and not by the save.
  EXPECT_EQ(
      EditorSelectSql(3),
      "SELECT type, title, author, publisher, genre, language, identifier, isbn, "
      "description, rights, date, cost, rating, tags, notes, currency FROM books WHERE id=3;");
}

TEST_F(EditCatalog, DeleteRemovesOnlyThatRow) {
  ASSERT_TRUE(db_.execute("INSERT INTO books (id, title) VALUES (8, 'Other');"));
  EXPECT_EQ(DeleteBookSql(7), "DELETE FROM books WHERE id = 7;");
  ASSERT_TRUE(db_.execute(DeleteBookSql(7)));
  EXPECT_EQ(Text("SELECT group_concat(id) FROM books;"), "8");
}

TEST(EditRules, DeleteQuestionQuotesTheTitleTypographically) {
  EXPECT_EQ(DeleteQuestion(""), "Do you want to delete the entry for \u201C\u201D?\n");
  // Straight quotes inside the title stay as they are; nothing is escaped, as this text is for a
  // message and not for SQL.
  EXPECT_EQ(DeleteQuestion("Say \"Hi\""),
            "Do you want to delete the entry for \u201CSay \"Hi\"\u201D?\n");
}

TEST(EditRules, CostReading) {
  // Reading takes the longest number at the front: "  +3e1x" skips the spaces, reads 3e1 and stops
  // at x, giving 30.00; "2e" has no exponent digits and stays 2; "12,50" stops at the comma. A
  // leading tab is not skipped, and negative or infinite results become zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12.5", "12.50"},    {"-4", "0.00"},     {"abc", "0.00"},    {"7.999", "8.00"},
      {"  +3e1x", "30.00"}, {".5", "0.50"},     {"5.", "5.00"},     {"2e", "2.00"},
      {"1e999", "0.00"},    {"inf", "0.00"},    {"nan", "0.00"},    {"-0", "0.00"},
      {"", "0.00"},         {"12,50", "12.00"}, {"-0.001", "0.00"}, {"1e-999", "0.00"},
      {"\t5", "0.00"},      {"3", "3.00"},
  };
  for (const auto& [typed, stored] : cases) {
    EXPECT_EQ(FormatCost(ParseCost(typed)), stored) << "«" << typed << "»";
  }
  EXPECT_EQ(FormatCost(-4), "-4.00");  // a stored negative is shown as it is
  // A small negative that rounds to zero loses its sign, so "-0.00" is not shown.
  EXPECT_EQ(FormatCost(-0.001), "0.00");
}

TEST(EditRules, TagsSplitAndJoin) {
  // Cutting at the commas gives "a", " b", "", "c " and an empty end; trimming and dropping the
  // empty pieces leaves three tags.
  EXPECT_EQ(SplitTags("a, b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitTags(""), std::vector<std::string>{});
  EXPECT_EQ(SplitTags(" \t x ,"), (std::vector<std::string>{"\t x"}));  // spaces only are trimmed
  // Cut counts UTF-16 units and never splits a character: 19 units, then a two-unit emoji.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(JoinTags({std::string(19, 'a') + emoji}), std::string(19, 'a'));
  EXPECT_EQ(JoinTags({std::string(18, 'a') + emoji + "z"}), std::string(18, 'a') + emoji);
  EXPECT_EQ(JoinTags({"  one  ", "", "two"}), "one,two");
}

TEST(EditRules, TokenVeto) {
  // As many as a save keeps, and no more: a ninth would be shown and then dropped.
  EXPECT_TRUE(TokensAccepted(7, 1));
  EXPECT_FALSE(TokensAccepted(8, 1));
  EXPECT_FALSE(TokensAccepted(7, 2));  // a paste of two into seven is refused whole
  EXPECT_TRUE(TokensAccepted(0, 8));
  EXPECT_FALSE(TokensAccepted(0, 9));
}

TEST(EditRules, RatingRange) {
  const std::vector<std::pair<long long, int>> cases = {{0, 1}, {-3, 1},  {1, 1},
                                                        {7, 7}, {10, 10}, {12, 10}};
  for (const auto& [stored, shown] : cases) EXPECT_EQ(ClampRating(stored), shown) << stored;
}

TEST(EditRules, DatesThePickerStartsFrom) {
  using D = std::optional<CalendarDate>;
  // The calendar is checked, not just the shape: 2000 was a leap year and 1900 was not, so 29
  // February passes for one and fails for the other. Text after a full ten-character date is
  // ignored, but a one-digit month is refused.
  const std::vector<std::pair<std::string, D>> cases = {
      {"2012-05-01", CalendarDate{2012, 5, 1}},
      {"2012-05-01T00:00:00+00:00", CalendarDate{2012, 5, 1}},
      {"1969-12-31", CalendarDate{1969, 12, 31}},
      {"2000-02-29", CalendarDate{2000, 2, 29}},
      {"1900-02-29", std::nullopt},
      {"2019-02-30", std::nullopt},
      {"1999", std::nullopt},
      {"2019-03", std::nullopt},
      {"2019-3-01x", std::nullopt},
      {"1600-12-31", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stored, start] : cases) EXPECT_EQ(LeadingDate(stored), start) << stored;
  // Years are padded to four digits, and formatting does not check the range: 987 would be too
  // early to pick.
  EXPECT_EQ(FormatDate({987, 3, 4}), "0987-03-04");
  EXPECT_TRUE(IsValidCalendarDate({9999, 12, 31}));
  EXPECT_FALSE(IsValidCalendarDate({10000, 1, 1}));
}

TEST(CoverReplacement, FitIntoTheCoverView) {
  // The smaller of 120/width and 180/height scales both sides, enlarging small images too: 60 x 90
  // doubles to 120 x 180. For 5000 x 1 the height would be 0.024 and is raised to 1, while an
  // image without width gives an empty size.
  const std::vector<std::pair<ImageSize, ImageSize>> cases = {
      {{600, 900}, {120, 180}},   {{1000, 500}, {120, 60}}, {{60, 90}, {120, 180}},
      {{1000, 1001}, {120, 120}}, {{5000, 1}, {120, 1}},    {{0, 10}, {0, 0}},
      {{240, 100}, {120, 50}},    {{3, 2}, {120, 80}},
  };
  for (const auto& [image, fitted] : cases) {
    EXPECT_EQ(FitCoverToBox(image.width, image.height), fitted)
        << image.width << " x " << image.height;
  }
  // Exact halves round away from zero (4.5 → 5, 2.5 → 3), not to even.
  EXPECT_EQ(FitCoverToBox(80, 3), (ImageSize{120, 5}));
  // Here the scale is 0.5 and the height 2.5; rounding to even would give 2.
  EXPECT_EQ(FitCoverToBox(240, 5), (ImageSize{120, 3}));
}

TEST(CoverReplacement, FileSizeLimits) {
  TempDir dir;
  test::WriteFile(dir.file("max"), std::string(kCoverFileLimit, 'x'));
  test::WriteFile(dir.file("over"), std::string(kCoverFileLimit + 1, 'x'));
  test::WriteFile(dir.file("empty"), "");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"max", true}, {"over", false}, {"empty", false}, {"missing", false}, {"", false}};
  for (const auto& [name, accepted] : cases) {
    // The empty name stands for the folder itself, which exists but is not a file.
    const std::string path = name.empty() ? dir.path().string() : dir.file(name);
    EXPECT_EQ(CoverFileSizeAccepted(CoverFileSize(path)), accepted) << name;
  }
  // Both failures are negative, with different values for a missing path and for a folder, so the
  // size check refuses them together with the empty file's 0.
  EXPECT_EQ(CoverFileSize(dir.file("missing")), -1);
  EXPECT_EQ(CoverFileSize(dir.path().string()), -2);
  EXPECT_EQ(CoverUpdateSql("ab'c", 5), "UPDATE books SET imageData='ab''c' WHERE id=5;");
}

}  // namespace
}  // namespace quillery
