// SPDX-License-Identifier: GPL-3.0-or-later
// The listing and search texts, run against real catalogues in temporary folders, and the
// paging arithmetic the grid uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "browse/paging.h"
#include "browse/search/search.h"
#include "browse/sorted_lists.h"
#include "browse/view_queries.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

// Column values for one row, in the order Catalogue::Add lists them. The members after author have
// defaults, so a brace list may stop early: {"epub", "upper", "x"} gives empty texts and rating 1.
// To set a late member, each one before it must be written out, as the "harry potter" notes row in
// the search test does. Inserting or moving a member shifts every such list.
struct Book {
  std::string type, title, author;
  std::string genre = "", publisher = "", description = "", tags = "", date = "";
  int rating = 1;
  std::string language = "", notes = "";
};

// A fresh catalogue in its own temporary folder for each test that declares one, so rows and ids
// never carry over between tests. The checks in it are EXPECT and not ASSERT, because gtest's
// fatal assertions need a function returning void and cannot stand in a constructor or in Add.
class Catalogue {
 public:
  Catalogue() : db(dir.file("vel_qy_books.db")) { EXPECT_TRUE(db.open()); }
  // Inserts the book and returns its row id, which the tests use to tell rows apart. Texts go
  // through SqlQuote, so a name such as O'Brien stays one literal. Columns outside the list, such
  // as cost or imageData, get whatever the table gives by default; a test that needs them runs its
  // own UPDATE.
  std::int64_t Add(const Book& b) {
    const std::string sql =
        "INSERT INTO books (type, title, author, genre, publisher, description, tags, date, "
        "rating, language, notes) VALUES (" +
        SqlQuote(b.type) + ", " + SqlQuote(b.title) + ", " + SqlQuote(b.author) + ", " +
        SqlQuote(b.genre) + ", " + SqlQuote(b.publisher) + ", " + SqlQuote(b.description) + ", " +
        SqlQuote(b.tags) + ", " + SqlQuote(b.date) + ", " + std::to_string(b.rating) + ", " +
        SqlQuote(b.language) + ", " + SqlQuote(b.notes) + ");";
    EXPECT_TRUE(db.execute(sql)) << db.lastError();
    // SQLite keeps the last inserted id per connection, so it must be asked on this same db and
    // before another insert. If the question fails, the id stays 0, and the query is finished
    // either way.
    std::int64_t id = 0;
    if (db.query("SELECT last_insert_rowid();") && db.nextRow()) id = db.columnInteger64(0);
    db.finishQuery();
    return id;
  }
  // Must stay above db: members are built in this order and the constructor takes the database
  // path from dir. They are destroyed in reverse, so the database goes before its folder does.
  TempDir dir;
  CatalogDatabase db;
};

std::vector<std::string> Titles(const std::vector<BookEntry>& books) {
  std::vector<std::string> out;
  for (const BookEntry& b : books) out.push_back(b.title);
  return out;
}

// --- listings -------------------------------------------------------------------------------

TEST(ViewQueries, ShowTypeTexts) {
  const std::string all =
      "SELECT id, type, title, author, genre FROM books ORDER BY title COLLATE NOCASE ASC;";
  // Segments 1 to 5 name a type; 0 and values outside that range, here 6 and -1, list every book
  // with no condition.
  EXPECT_EQ(ShowTypeSql(0), all);
  EXPECT_EQ(ShowTypeSql(6), all);
  EXPECT_EQ(ShowTypeSql(-1), all);
  // Indexed by segment, so slot 0 is only a filler that the loop from 1 never reads.
  const char* codes[] = {"", "epub", "mobi", "azw3", "cbz", "pdf"};
  for (int s = 1; s <= 5; ++s) {
    EXPECT_EQ(ShowTypeSql(s),
              std::string("SELECT id, type, title, author, genre FROM books WHERE LOWER(type)='") +
                  codes[s] + "' ORDER BY title COLLATE NOCASE ASC;");
  }
}

TEST(ViewQueries, ApplyViewTexts) {
  const std::string head = "SELECT id, type, title, author, genre, publisher, rating FROM books";
  struct Case {
    const char* name;
    int type, facet;
    std::string value;  // put in the list of `facet`
    int sort;
    std::string expected;
  };
  // The type condition comes before the facet condition, each left out when it selects nothing.
  // "All" with a capital means no condition, while "all" is compared as an ordinary genre. A
  // rating is written as a bare number, and one without digits becomes 0.
  const Case cases[] = {
      {"the O'Brien example", 5, 2, "O'Brien", 2,
       head + " WHERE LOWER(type)='pdf' AND author='O''Brien' ORDER BY author COLLATE NOCASE ASC;"},
      {"All type, All value", 0, 0, "All", 1, head + " ORDER BY title COLLATE NOCASE ASC;"},
      {"genre only", 0, 0, "Fantasy", 4,
       head + " WHERE genre='Fantasy' ORDER BY genre COLLATE NOCASE ASC;"},
      {"publisher with type", 1, 1, "Tor", 5,
       head + " WHERE LOWER(type)='epub' AND publisher='Tor' ORDER BY date COLLATE NOCASE DESC;"},
      {"rating as an integer", 0, 3, "4", 6,
       head + " WHERE rating=4 ORDER BY modification_date COLLATE NOCASE DESC;"},
      {"rating without digits", 0, 3, "x", 1,
       head + " WHERE rating=0 ORDER BY title COLLATE NOCASE ASC;"},
      {"lower-case all is a value", 0, 0, "all", 3,
       head + " WHERE genre='all' ORDER BY publisher COLLATE NOCASE ASC;"},
      {"empty value", 4, 0, "", 1,
       head + " WHERE LOWER(type)='cbz' ORDER BY title COLLATE NOCASE ASC;"},
  };
  for (const Case& c : cases) {
    // A new state for each case, since ApplyViewSql writes into the state it is given and one case
    // could otherwise colour the next.
    ViewState view;
    view.typeSegment = c.type;
    view.facetKind = c.facet;
    // The value goes into the slot of the chosen facet, because each facet kind keeps its own
    // selection and only the slot named by facetKind is read.
    view.facetValue[c.facet] = c.value;
    view.orderBy = SortOrderBy(c.sort);
    EXPECT_EQ(ApplyViewSql(view), c.expected) << c.name;
  }
}

TEST(ViewQueries, ApplyViewUsesOnlyTheVisibleListAndRemembersTheType) {
  ViewState view;
  view.facetValue[static_cast<int>(FacetKind::Genre)] = "Fantasy";
  view.facetKind = static_cast<int>(FacetKind::Publisher);  // the Genre list is now hidden
  view.typeSegment = 2;
  // An empty order is replaced by the title order, both in the statement and in the state itself,
  // as the check on view.orderBy shows.
  view.orderBy.clear();
  EXPECT_EQ(ApplyViewSql(view),
            "SELECT id, type, title, author, genre, publisher, rating FROM books WHERE "
            "LOWER(type)='mobi' ORDER BY title COLLATE NOCASE ASC;");
  EXPECT_EQ(view.orderBy, "title COLLATE NOCASE ASC");
  ASSERT_TRUE(view.rememberedType.has_value());
  EXPECT_EQ(*view.rememberedType, 2);

  view.typeSegment = -1;  // the selector reports no selection: the remembered one holds
  EXPECT_NE(ApplyViewSql(view).find("LOWER(type)='mobi'"), std::string::npos);
  // The remembered type belongs to the state object, so a new one starts with none and the same -1
  // gives no condition here.
  ViewState fresh;
  fresh.typeSegment = -1;  // and with nothing remembered there is no type condition
  EXPECT_EQ(ApplyViewSql(fresh).find("WHERE"), std::string::npos);
}

TEST(ViewQueries, SortOrdersAndTheRestoredPreference) {
  const char* fragments[] = {
      "title COLLATE NOCASE ASC",     "author COLLATE NOCASE ASC",
      "publisher COLLATE NOCASE ASC", "genre COLLATE NOCASE ASC",
      "date COLLATE NOCASE DESC",     "modification_date COLLATE NOCASE DESC"};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(SortOrderBy(n), fragments[n - 1]);
  // Numbers outside 1 to 6 have no fragment, so SortOrderBy returns an empty text. SortToRestore
  // keeps them from getting that far: a stored 0, 7 or -3 is applied as 1, the title order.
  EXPECT_EQ(SortOrderBy(0), "");
  EXPECT_EQ(SortOrderBy(7), "");
  const std::pair<int, int> restore[] = {{0, 1}, {7, 1}, {-3, 1}, {1, 1}, {3, 3}, {6, 6}};
  for (auto [stored, applied] : restore) EXPECT_EQ(SortToRestore(stored), applied) << stored;
}

TEST(ViewQueries, FacetListsOnARealCatalogue) {
  Catalogue c;
  // "All" is put in front by the code and not by the statement, so it is there even when the
  // catalogue has no rows.
  EXPECT_EQ(QueryFacetValues(c.db, FacetKind::Genre), std::vector<std::string>{"All"});
  // The four rows carry the edge cases: genres differing only in case, an empty genre, author and
  // publisher, a rating of 0 and a rating used twice.
  c.Add({"epub", "A", "zed", "fantasy", "Tor", "", "", "", 3});
  c.Add({"epub", "B", "Abel", "Horror", "", "", "", "", 0});
  c.Add({"pdf", "C", "O'Brien", "Fantasy", "tor", "", "", "", 5});
  c.Add({"cbz", "D", "", "", "Ace", "", "", "", 3});

  EXPECT_EQ(
      FacetListSql(FacetKind::Genre),
      "SELECT DISTINCT genre FROM books WHERE genre <> '' ORDER BY genre COLLATE NOCASE ASC;");
  EXPECT_EQ(FacetListSql(FacetKind::Rating),
            "SELECT DISTINCT rating FROM books WHERE rating > 0 ORDER BY rating DESC;");
  // DISTINCT compares exactly, the order ignores case.
  const auto genres = QueryFacetValues(c.db, FacetKind::Genre);
  // "All", fantasy, Fantasy and Horror; the empty genre is dropped. The two spellings of fantasy
  // are equal to NOCASE, so their order between themselves is open and entries 1 and 2 are not
  // checked.
  ASSERT_EQ(genres.size(), 4u);
  EXPECT_EQ(genres[0], "All");
  EXPECT_EQ(genres[3], "Horror");
  EXPECT_EQ(QueryFacetValues(c.db, FacetKind::Author),
            (std::vector<std::string>{"All", "Abel", "O'Brien", "zed"}));
  // "All", Ace, Tor and tor: the spellings stay apart here too, and the empty publisher is left
  // out.
  EXPECT_EQ(QueryFacetValues(c.db, FacetKind::Publisher).size(), 4u);
  // From the ratings 3, 0, 5 and 3, the 0 is filtered out, the 3 appears once and the highest
  // comes first.
  EXPECT_EQ(QueryFacetValues(c.db, FacetKind::Rating), (std::vector<std::string>{"All", "5", "3"}));

  ViewState view;
  view.typeSegment = 5;
  view.facetKind = static_cast<int>(FacetKind::Author);
  view.facetValue[view.facetKind] = "O'Brien";
  view.orderBy = SortOrderBy(2);
  const auto books = QueryApplyView(c.db, view);
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].title, "C");
  EXPECT_EQ(books[0].publisher, "tor");
  EXPECT_EQ(books[0].rating, 5);

  EXPECT_EQ(Titles(QueryShowType(c.db, 1)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(QueryShowType(c.db, 0).size(), 4u);
}

TEST(ViewQueries, TypeFilterIgnoresTheStoredCaseAndAFailedQueryListsNothing) {
  Catalogue c;
  c.Add({"EPUB", "upper", "x"});
  c.Add({"epub", "lower", "x"});
  EXPECT_EQ(QueryShowType(c.db, 1).size(), 2u);
  ViewState view;
  // An unknown column makes SQLite refuse the statement. The caller gets an empty list, the same
  // as for no matches, so only lastError tells the two apart.
  view.orderBy = "no_such_column";
  EXPECT_TRUE(QueryApplyView(c.db, view).empty());
  EXPECT_FALSE(c.db.lastError().empty());
}

TEST(ViewQueries, CatalogueLoadReadsEveryFieldAndDefaultsTheCurrency) {
  Catalogue c;
  const auto id = c.Add({"cbz", "Issue", "Ann", "Comics", "Pub", "desc", "", "2001-02-03", 4});
  // Add does not cover these columns. The currency is emptied on purpose: the row keeps '' and the
  // USD expected below is filled in when the row is read.
  ASSERT_TRUE(
      c.db.execute("UPDATE books SET currency='', cost=12.5, number=3, count=9, "
                   "imageData='QUJD' WHERE id=" +
                   std::to_string(id) + ";"));
  const auto books = QueryCatalog(c.db, "");
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].currency, "USD");
  EXPECT_EQ(books[0].cost, 12.5);
  EXPECT_EQ(books[0].number, 3);
  EXPECT_EQ(books[0].count, 9);
  EXPECT_EQ(books[0].date, "2001-02-03");
  EXPECT_EQ(QueryThumbnail(c.db, id), "QUJD");
  // No row has this id, and the answer is an empty text, the same as for a book without a picture.
  EXPECT_EQ(QueryThumbnail(c.db, id + 1), "");
}

// The window's lists against the statements they stand for, in all six orders and with every
// kind of tie SQLite's ORDER BY meets: keys equal but for ASCII case, NULL and empty keys,
// letters beyond ASCII (not folded), keys that share a prefix, a zero byte inside a key (where
// NOCASE stops comparing) and books inserted out of id order.
TEST(ViewQueries, WindowListsAreTheStatementsRowsInTheirOrder) {
  Catalogue c;
  const char* const pieces[] = {"dune",         "Dune",         "DUNE", "",    "du",  "dunes",
                                "\xC3\xA9mile", "\xC3\x89mile", "zed",  "Zed", "a b", "A B"};
  // A fixed seed makes each run use the same rows, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the upper bits are used because the low bits of such a
  // generator repeat in short cycles.
  std::uint32_t seed = 7;
  auto pick = [&] {
    seed = seed * 1103515245u + 12345u;
    return std::string(pieces[(seed >> 16) % std::size(pieces)]);
  };
  // One transaction around all the inserts, since SQLite would otherwise commit each of the 1500
  // rows on its own, which is slow.
  ASSERT_TRUE(c.db.execute("BEGIN;"));
  for (int i = 0; i < 1500; ++i) {
    // 1511 is prime and does not divide 7919, so the 1500 ids are all different: i = 0, 1, 2 give
    // 1, 365, 729, and i = 5 wraps round to 310. The eleven ids left unused start at 56, so the
    // rows 3, 5, 9 and 11 changed further down do exist; an UPDATE on an absent id would pass
    // without changing anything.
    const std::string id = std::to_string((i * 7919) % 1511 + 1);  // ids out of insert order
    // Every third title joins two pieces with a space, which gives longer keys sharing a prefix
    // with the short ones.
    const std::string title = pick() + (i % 3 ? "" : " " + pick());
    auto text = [&](const std::string& v) {
      // In every eleventh row the publisher, genre and both dates are NULL together. Title and
      // author are never NULL, and the number added to the author keeps authors distinct, so the
      // ties come from the other keys.
      return i % 11 == 0 ? std::string("NULL") : SqlQuote(v);
    };
    ASSERT_TRUE(c.db.execute(
        "INSERT INTO books (id, type, title, author, publisher, genre, date, modification_date) "
        "VALUES (" +
        id + ", " + SqlQuote(i % 2 ? "epub" : "PDF") + ", " + SqlQuote(title) + ", " +
        SqlQuote(pick() + std::to_string(i)) + ", " + text(pick()) + ", " + text(pick()) + ", " +
        text(pick()) + ", " + text(pick()) + ");"))
        << c.db.lastError();
  }
  // A zero byte inside two keys: NOCASE stops comparing there, so the shorter comes first.
  ASSERT_TRUE(
      c.db.execute("UPDATE books SET publisher = CAST(X'61006200' AS TEXT) WHERE id = 5;"
                   "UPDATE books SET publisher = CAST(X'61007A7A00' AS TEXT) WHERE id = 3;"));
  ASSERT_TRUE(c.db.execute("COMMIT;"));

  // Generic, because the two sides differ in type: BookEntry from the statements, ListedBook from
  // the window's lists. Only the ids and their order are compared.
  auto ids = [](const auto& books) {
    std::vector<std::int64_t> out;
    for (const auto& b : books) out.push_back(b.id);
    return out;
  };
  // Returns nothing so that ASSERT can be used inside. A failed ASSERT leaves just this lambda, so
  // the test goes on to its next call of check.
  auto check = [&](const char* what) {
    for (int n = 1; n <= 6; ++n) {
      const std::vector<BookEntry> reference = QueryCatalog(c.db, SortOrderBy(n));
      const std::vector<ListedBook> listed = ListCatalog(c.db, SortOrderBy(n));
      // Comes before the loop over the fields: equal id lists mean equal lengths, so reference[i]
      // below stays in range.
      ASSERT_EQ(ids(listed), ids(reference)) << what << ", order " << n;
      for (std::size_t i = 0; i < listed.size(); ++i) {
        ASSERT_EQ(listed[i].title, reference[i].title);
        ASSERT_EQ(listed[i].author, reference[i].author);
        ASSERT_EQ(listed[i].type, reference[i].type);
      }
      // Two states, one for each side, because both calls may write to theirs; with a shared one
      // the second call would see what the first left behind.
      ViewState a, b;
      a.orderBy = b.orderBy = SortOrderBy(n);
      EXPECT_EQ(ids(ListView(c.db, a)), ids(QueryApplyView(c.db, b))) << what << ", order " << n;
      // With a condition the view's own statement runs.
      a.typeSegment = b.typeSegment = 5;
      a.facetValue[0] = b.facetValue[0] = "dune";
      EXPECT_EQ(ids(ListView(c.db, a)), ids(QueryApplyView(c.db, b))) << what << ", order " << n;
      // Both ways must leave the same remembered type, or a later call with no selection would
      // list differently depending on which ran before.
      EXPECT_EQ(a.rememberedType, b.rememberedType);
    }
    for (int segment = 0; segment <= 5; ++segment)
      EXPECT_EQ(ids(ListType(c.db, segment)), ids(QueryShowType(c.db, segment))) << segment;
  };
  check("text and NULL keys");
  // A key stored as a number or a blob (another program's row) leaves the order to SQLite.
  ASSERT_TRUE(
      c.db.execute("UPDATE books SET title = 42, date = 2.5 WHERE id = 9;"
                   "UPDATE books SET genre = X'00FF', author = X'41' WHERE id = 11;"));
  check("numbers and blobs among the keys");
}

// --- search ---------------------------------------------------------------------------------

TEST(Search, NormalisingAndSplitting) {
  struct Case {
    const char* field;
    const char* text;
    std::vector<std::string> words;
  };
  // Runs of spaces shrink but need not become single: three and four spaces both end as two.
  // SearchWords therefore has to skip the empty piece between them, so "harry  potter" gives two
  // words and an empty text gives none.
  const Case cases[] = {
      {"Dune", "dune", {"dune"}},
      {"  Harry   Potter  ", "harry  potter", {"harry", "potter"}},
      {"a    b", "a  b", {"a", "b"}},
      {"   ", "", {}},
      {"\tTab ", "\ttab", {"\ttab"}},  // only spaces are trimmed
      // Lowered as like() compares: simple case folding, accents kept; «İ» has no simple folding.
      {"\xC3\x89MILE", "\xC3\xA9mile", {"\xC3\xA9mile"}},
      {"\xD0\x94\xD0\x9E\xD0\xA1", "\xD0\xB4\xD0\xBE\xD1\x81", {"\xD0\xB4\xD0\xBE\xD1\x81"}},
      {"\xC4\xB0stanbul \xFF", "\xC4\xB0stanbul \xFF", {"\xC4\xB0stanbul", "\xFF"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormaliseSearchText(c.field), c.text) << c.field;
    EXPECT_EQ(SearchWords(c.text), c.words) << c.field;
  }
}

// The whole query for two words, one with a quote, written out by hand from the rules: each word
// scored and matched in eleven columns (quote doubled), terms joined by " + ", word conditions by
// " AND ", and the whole text (both spaces kept) as the phrase bonus and the alternative match.
TEST(Search, QueryTextForTwoWords) {
  // The comparison is exact, so the padding after short column names and the double space before
  // some plus signs count as well. The year has its own form, strftime without LOWER. The whole
  // text is looked up in four columns only: title, author, description and tags.
  EXPECT_EQ(SearchSql("o'brien  dune"),
            "SELECT id, type, title, author, publisher, genre, imageData, language, identifier, "
            "isbn, description, rights, date, copyright, number, count, rating, cost, currency, "
            "(( (CASE WHEN LOWER(title)       LIKE LOWER('%o''brien%') THEN 3.0 ELSE 0 END) + "
            "(CASE WHEN LOWER(author)      LIKE LOWER('%o''brien%') THEN 2.5 ELSE 0 END) + (CASE "
            "WHEN LOWER(description) LIKE LOWER('%o''brien%') THEN 3.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(tags)        LIKE LOWER('%o''brien%') THEN 3.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(genre)       LIKE LOWER('%o''brien%') THEN 1.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(isbn)        LIKE LOWER('%o''brien%') THEN 1.5 ELSE 0 END) + (CASE WHEN "
            "strftime('%Y', date) LIKE ('%o''brien%') THEN 1.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(identifier)  LIKE LOWER('%o''brien%') THEN 1.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(language)    LIKE LOWER('%o''brien%') THEN 1.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(rights)      LIKE LOWER('%o''brien%') THEN 1.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(notes)       LIKE LOWER('%o''brien%') THEN 0.5 ELSE 0 END) ) + ( (CASE WHEN "
            "LOWER(title)       LIKE LOWER('%dune%') THEN 3.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(author)      LIKE LOWER('%dune%') THEN 2.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(description) LIKE LOWER('%dune%') THEN 3.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(tags)        LIKE LOWER('%dune%') THEN 3.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(genre)       LIKE LOWER('%dune%') THEN 1.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(isbn)        LIKE LOWER('%dune%') THEN 1.5 ELSE 0 END) + (CASE WHEN "
            "strftime('%Y', date) LIKE ('%dune%') THEN 1.5 ELSE 0 END) + (CASE WHEN "
            "LOWER(identifier)  LIKE LOWER('%dune%') THEN 1.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(language)    LIKE LOWER('%dune%') THEN 1.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(rights)      LIKE LOWER('%dune%') THEN 1.0 ELSE 0 END) + (CASE WHEN "
            "LOWER(notes)       LIKE LOWER('%dune%') THEN 0.5 ELSE 0 END) ) + (CASE WHEN "
            "LOWER(title) LIKE LOWER('%o''brien  dune%') THEN 4.0 ELSE 0 END)  + (CASE WHEN "
            "LOWER(author) LIKE LOWER('%o''brien  dune%') THEN 3.5 ELSE 0 END)  + (CASE WHEN "
            "LOWER(description) LIKE LOWER('%o''brien  dune%') THEN 3.0 ELSE 0 END)  + (CASE "
            "WHEN LOWER(tags) LIKE LOWER('%o''brien  dune%') THEN 3.5 ELSE 0 END)) AS score FROM "
            "books WHERE ((LOWER(title)       LIKE LOWER('%o''brien%') OR LOWER(author)      "
            "LIKE LOWER('%o''brien%') OR LOWER(description) LIKE LOWER('%o''brien%') OR "
            "LOWER(tags)        LIKE LOWER('%o''brien%') OR LOWER(genre)       LIKE "
            "LOWER('%o''brien%') OR LOWER(isbn)        LIKE LOWER('%o''brien%') OR "
            "strftime('%Y', date) LIKE ('%o''brien%') OR LOWER(identifier)  LIKE "
            "LOWER('%o''brien%') OR LOWER(language)    LIKE LOWER('%o''brien%') OR LOWER(rights) "
            "     LIKE LOWER('%o''brien%') OR LOWER(notes)       LIKE LOWER('%o''brien%')) AND "
            "(LOWER(title)       LIKE LOWER('%dune%') OR LOWER(author)      LIKE LOWER('%dune%') "
            "OR LOWER(description) LIKE LOWER('%dune%') OR LOWER(tags)        LIKE "
            "LOWER('%dune%') OR LOWER(genre)       LIKE LOWER('%dune%') OR LOWER(isbn)        "
            "LIKE LOWER('%dune%') OR strftime('%Y', date) LIKE ('%dune%') OR LOWER(identifier)  "
            "LIKE LOWER('%dune%') OR LOWER(language)    LIKE LOWER('%dune%') OR LOWER(rights)    "
            "  LIKE LOWER('%dune%') OR LOWER(notes)       LIKE LOWER('%dune%'))) OR "
            "(LOWER(title)       LIKE LOWER('%o''brien  dune%') OR LOWER(author)      LIKE "
            "LOWER('%o''brien  dune%') OR LOWER(description) LIKE LOWER('%o''brien  dune%') OR "
            "LOWER(tags)        LIKE LOWER('%o''brien  dune%')) ORDER BY score DESC, title ASC "
            "LIMIT 200;");
}

// Runs the search and returns the score of one book, or -1 if it is not among the rows. A real
// score is a sum of terms that are zero or more, so -1 cannot be mistaken for one. The statement
// stops at 200 rows, so a match beyond them would also read as -1.
double Score(CatalogDatabase& db, const std::string& text, std::int64_t id) {
  double score = -1;
  if (db.query(SearchSql(text))) {
    while (db.nextRow()) {
      // The score is the last selected column: id is 0, currency is 18, score is 19. A column
      // added to the SELECT before it moves this index.
      if (db.columnInteger64(0) == id) score = db.columnReal(19);
    }
  }
  db.finishQuery();
  return score;
}

TEST(Search, MatchesAndScoresOnARealCatalogue) {
  Catalogue c;
  const auto dune = c.Add({"epub", "Dune", "Frank Herbert", "", "", "Arrakis, the dune planet"});
  const auto both = c.Add({"epub", "Harry and Friends", "J. Potter"});
  const auto potterOnly = c.Add({"epub", "Potter's Field", "Ellis"});
  const auto twoSpaces = c.Add({"epub", "harry  potter", "Anon"});
  const auto brien = c.Add({"pdf", "Memoir", "O'Brien"});
  const auto y1999 = c.Add({"epub", "Party", "Prince", "", "", "", "", "1999-12-31"});
  const auto notes = c.Add({"epub", "Plain", "Nobody", "", "", "", "", "", 1, "", "harry potter"});

  // The word scores 3.0 in the title and 3.0 in the description; the whole text, here the same
  // word, adds 4.0 and 3.0 again, which makes 13.0.
  EXPECT_DOUBLE_EQ(Score(c.db, "dune", dune), 13.0);

  const auto hp = QuerySearchReference(c.db, NormaliseSearchText("harry potter"));
  std::vector<std::int64_t> ids;
  for (const auto& b : hp) ids.push_back(b.id);
  // 6.0 (both words in the title; its two spaces miss the whole text), 5.5, then 1.0 (notes).
  EXPECT_EQ(ids, (std::vector<std::int64_t>{twoSpaces, both, notes}));
  // "Potter's Field" has one of the two words only. The word conditions are joined by AND, so it
  // is no match at all and not a low-scoring one.
  EXPECT_EQ(Score(c.db, "harry potter", potterOnly), -1);

  // Two spaces kept: only the title with two spaces gets the 4.0 for the whole text.
  EXPECT_DOUBLE_EQ(Score(c.db, NormaliseSearchText("  Harry   Potter  "), twoSpaces),
                   3.0 + 3.0 + 4.0);
  EXPECT_DOUBLE_EQ(Score(c.db, "harry  potter", both), 3.0 + 2.5);

  const auto ob = QuerySearchReference(c.db, "o'brien");
  ASSERT_EQ(ob.size(), 1u);
  EXPECT_EQ(ob[0].id, brien);
  EXPECT_EQ(ob[0].type, "pdf");

  // Found through the year of the date column alone. That column takes no part in the whole-text
  // bonus, so the score is the plain 1.5, unlike a one-word hit in the title.
  const auto year = QuerySearchReference(c.db, "1999");
  ASSERT_EQ(year.size(), 1u);
  EXPECT_EQ(year[0].id, y1999);
  EXPECT_EQ(year[0].date, "1999-12-31");
  EXPECT_DOUBLE_EQ(Score(c.db, "1999", y1999), 1.5);

  // The percent sign keeps its LIKE meaning of any text, so all seven books match.
  EXPECT_EQ(QuerySearchReference(c.db, "%").size(), 7u);
  EXPECT_TRUE(QuerySearchReference(c.db, "zzzz").empty());
}

TEST(Search, EqualScoresOrderByTitleCodeByCodeAndStopAtTwoHundred) {
  Catalogue c;
  ASSERT_TRUE(c.db.execute("BEGIN;"));
  // Even numbers get a capital B and odd ones a small b, 125 of each. Every book matches by author
  // alone with the same score, which leaves the order to the title.
  for (int i = 0; i < 250; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "%s%03d", i % 2 ? "book " : "Book ", i);
    c.Add({"epub", title, "Writer"});
  }
  ASSERT_TRUE(c.db.execute("COMMIT;"));
  const auto books = QuerySearchReference(c.db, "writer");
  ASSERT_EQ(books.size(), 200u);
  EXPECT_EQ(books.front().title, "Book 000");
  EXPECT_EQ(books[124].title, "Book 248");  // all 125 capitals before any small letter
  EXPECT_EQ(books[125].title, "book 001");
  // 200 books at 15 a page fill 13 pages and leave 5 for a fourteenth.
  EXPECT_EQ(PageCount(static_cast<int>(books.size())), 14);
  EXPECT_EQ(StatusLineText(static_cast<int>(books.size()), 0),
            "200 item(s) found \xE2\x80\xA2 Viewing page 1 / 14");
}

// --- paging ---------------------------------------------------------------------------------

TEST(Paging, PageCountPagerAndStatusLine) {
  struct Case {
    int items;
    int pages;
    PagerState pager;  // at page 0
    const char* status;
    PageSlice lastPage;
  };
  // The cases sit around the page size of 15. No items still count as one page with an empty
  // slice. With 16 the second page holds one item, {15, 16}: the end is one past the last item
  // shown.
  const Case cases[] = {
      {0, 1, {0, 0, 1, 0, false}, "No items found", {0, 0}},
      {15, 1, {0, 0, 1, 0, false}, "15 item(s) found \xE2\x80\xA2 Viewing page 1 / 1", {0, 15}},
      {16, 2, {0, 1, 1, 0, true}, "16 item(s) found \xE2\x80\xA2 Viewing page 1 / 2", {15, 16}},
      {30, 2, {0, 1, 1, 0, true}, "30 item(s) found \xE2\x80\xA2 Viewing page 1 / 2", {15, 30}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageCount(c.items), c.pages) << c.items;
    EXPECT_EQ(PagerFor(c.items, 0), c.pager) << c.items;
    EXPECT_EQ(StatusLineText(c.items, 0), c.status) << c.items;
    const PageSlice s = SliceForPage(c.items, c.pages - 1);
    EXPECT_EQ(s.first, c.lastPage.first) << c.items;
    EXPECT_EQ(s.end, c.lastPage.end) << c.items;
    // A page beyond the end shows the last page; a negative one the first.
    EXPECT_EQ(ClampPage(c.pages + 3, c.items), c.pages - 1);
    EXPECT_EQ(ClampPage(-2, c.items), 0);
  }
  EXPECT_EQ(PagerFor(30, 1).position, 1);
  // Page 9 of two pages is pulled back to the last one, index 1.
  EXPECT_EQ(PagerFor(30, 9).position, 1);
  // Pages count from 0 in the code and from 1 in the text, so index 1 reads as page 2.
  EXPECT_EQ(StatusLineText(16, 1), "16 item(s) found \xE2\x80\xA2 Viewing page 2 / 2");
}

TEST(Paging, MovesStopAtTheEnds) {
  // {page, pageCount} -> next, previous, first, last
  const int cases[][6] = {
      {0, 1, 0, 0, 0, 0}, {0, 2, 1, 0, 0, 1},
      {1, 2, 1, 0, 0, 1}, {5, 2, 1, 1, 0, 1},  // a stale page past the end comes back into range
      {0, 0, 0, 0, 0, 0},
  };
  // For page 5 of 2, previous gives 1 and not 4, since the result is brought into range. With a
  // page count of 0 every target is 0, never -1.
  for (const auto& c : cases) {
    EXPECT_EQ(NextPageTarget(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
    EXPECT_EQ(PreviousPageTarget(c[0], c[1]), c[3]) << c[0] << "/" << c[1];
    EXPECT_EQ(FirstPageTarget(c[0], c[1]), c[4]) << c[0] << "/" << c[1];
    EXPECT_EQ(LastPageTarget(c[0], c[1]), c[5]) << c[0] << "/" << c[1];
  }
}

TEST(Paging, GridGeometry) {
  // Five columns, 152 apart across and 216 down. Cell 14 is column 4 of row 2: 32 + 4 * 152 = 640
  // and 106 + 2 * 216 = 538.
  EXPECT_EQ(CoverCellRect(0), (CellRect{32, 106, 120, 180}));
  EXPECT_EQ(CoverCellRect(14), (CellRect{640, 538, 120, 180}));
  // Cell 6 is column 1 of row 1, with its cover at 184, 322. The label is centred under it, 184 +
  // (120 - 60) / 2 = 214, and starts 4 below its lower edge, 322 + 180 + 4 = 506.
  EXPECT_EQ(TypeLabelRect(6), (CellRect{214, 506, 60, 20}));
  EXPECT_TRUE(CellFits(4, 800));  // 760 <= 780
  // One unit narrower than needed: the right edge stays at 760, but 779 less the margin of 20
  // leaves 759.
  EXPECT_FALSE(CellFits(4, 779));
  EXPECT_TRUE(CellFits(5, 200));  // column 0 of the next row
}

}  // namespace
}  // namespace quillery
