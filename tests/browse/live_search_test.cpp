// SPDX-License-Identifier: GPL-3.0-or-later
// The search worker: on its own connection it gives the plain query's list for the newest text,
// follows the writer's commits, and says so when it cannot open the catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "browse/search/live_search.h"
#include "browse/search/search.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

std::vector<std::int64_t> Ids(const std::vector<BookEntry>& books) {
  std::vector<std::int64_t> ids;
  for (const BookEntry& b : books) ids.push_back(b.id);
  return ids;
}

// Collects the worker's results.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<LiveSearchResult> results;
  void Put(LiveSearchResult r) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(std::move(r));
    arrived.notify_all();
  }
  // Waits for the result of `serial`; false after 30 s without it.
  bool WaitFor(std::uint64_t serial) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const LiveSearchResult& r : results)
        if (r.serial == serial) return true;
      return false;
    });
  }
  LiveSearchResult Get(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const LiveSearchResult& r : results)
      if (r.serial == serial) return r;
    return {};
  }
};

// Texts a little rarer or commoner than one another, with pairs of common letters that rarely
// meet, and each book's words.
void Fill(CatalogDatabase& db, int rows) {
  std::mt19937 rng(11);
  const char* words[] = {"the",     "yurt",  "jazz",   "o'clock", "qx-7",
                         "story",   "river", "summer", "journey", "Yuki",
                         "O'Brien", "night", "garden", "puzzle",  "of"};
  auto text = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += (i ? " " : "") + std::string(words[rng() % std::size(words)]);
    return t;
  };
  ASSERT_TRUE(db.execute("BEGIN;"));
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(
        db.execute("INSERT INTO books (type, title, author, description, tags) VALUES "
                   "('epub', " +
                   SqlQuote(text(3) + " " + std::to_string(i % 50)) + ", " + SqlQuote(text(2)) +
                   ", " + SqlQuote(text(12)) + ", " + SqlQuote(i % 9 ? "" : text(1)) + ");"));
  }
  ASSERT_TRUE(db.execute("COMMIT;"));
}

class LiveSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("catalogue.db");
    writer = std::make_unique<CatalogDatabase>(path);
    ASSERT_TRUE(writer->open());
    Fill(*writer, 2000);
  }
  TempDir dir;
  std::string path;
  std::unique_ptr<CatalogDatabase> writer;
  Inbox inbox;
};

TEST_F(LiveSearchTest, TypedTextsEndWithThePlainQuerysListForTheWholeLastText) {
  LiveSearch live(path, [this](LiveSearchResult r) { inbox.Put(std::move(r)); });
  // Typed one character at a time with no pause, as fast as the field takes them: each
  // list delivered is whole and the plain query's, and the last text's always comes.
  for (const std::string& typed : {std::string("yurt o'c"), std::string("qx-"), std::string("zz"),
                                   std::string("nothing here")}) {
    std::uint64_t last = 0;
    std::vector<std::string> texts;
    for (std::size_t n = 1; n <= typed.size(); ++n) {
      const std::string text = NormaliseSearchText(typed.substr(0, n));
      if (text.empty()) continue;
      last = live.Submit(text);
      texts.resize(last + 1);
      texts[last] = text;
    }
    ASSERT_TRUE(inbox.WaitFor(last)) << typed;
    std::lock_guard<std::mutex> lock(inbox.mutex);
    for (const LiveSearchResult& r : inbox.results) {
      if (r.serial >= texts.size() || texts[r.serial].empty()) continue;
      SCOPED_TRACE(texts[r.serial]);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(Ids(r.books), Ids(QuerySearchReference(*writer, texts[r.serial])));
    }
    inbox.results.clear();
  }
  // Idle once the last list is handed over (the worker notes it just after).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (live.Busy() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(live.Busy());
}

TEST_F(LiveSearchTest, FollowsTheWritersCommitsAndReadsWithoutWriting) {
  LiveSearch live(path, [this](LiveSearchResult r) { inbox.Put(std::move(r)); });
  std::uint64_t s = live.Submit("zanzibar");
  ASSERT_TRUE(inbox.WaitFor(s));
  EXPECT_TRUE(inbox.Get(s).books.empty());
  // The writer adds, renames and deletes after the worker opened: its next search sees each.
  ASSERT_TRUE(writer->execute("INSERT INTO books (type, title) VALUES ('pdf', 'To Zanzibar');"));
  s = live.Submit("zanzibar");
  ASSERT_TRUE(inbox.WaitFor(s));
  ASSERT_EQ(inbox.Get(s).books.size(), 1u);
  EXPECT_EQ(inbox.Get(s).books[0].title, "To Zanzibar");
  ASSERT_TRUE(
      writer->execute("UPDATE books SET title = 'Zanzibar Nights' WHERE title = 'To Zanzibar';"));
  s = live.Submit("zanzibar n");
  ASSERT_TRUE(inbox.WaitFor(s));
  EXPECT_EQ(Ids(inbox.Get(s).books), Ids(QuerySearchReference(*writer, "zanzibar n")));
  ASSERT_FALSE(inbox.Get(s).books.empty());
  ASSERT_TRUE(writer->execute("DELETE FROM books WHERE title = 'Zanzibar Nights';"));
  s = live.Submit("zanzibar");
  ASSERT_TRUE(inbox.WaitFor(s));
  EXPECT_TRUE(inbox.Get(s).books.empty());
}

TEST_F(LiveSearchTest, CancelledTextsGiveNothingAndFailuresAreSaid) {
  {
    LiveSearch live(path, [this](LiveSearchResult r) { inbox.Put(std::move(r)); });
    const std::uint64_t first = live.Submit("the");
    live.CancelAll();
    const std::uint64_t second = live.Submit("yu");
    ASSERT_TRUE(inbox.WaitFor(second));
    // The first may have been done before it was cancelled; cut short, it never comes.
    if (inbox.Get(first).serial == first) {
      EXPECT_EQ(Ids(inbox.Get(first).books), Ids(QuerySearchReference(*writer, "the")));
    }
    EXPECT_EQ(Ids(inbox.Get(second).books), Ids(QuerySearchReference(*writer, "yu")));
    // A search that fails is said to have failed, never shown as an empty list.
    ASSERT_TRUE(writer->execute("ALTER TABLE books RENAME TO gone;"));
    const std::uint64_t failed = live.Submit("yurt");
    ASSERT_TRUE(inbox.WaitFor(failed));
    EXPECT_FALSE(inbox.Get(failed).ok);
    EXPECT_NE(inbox.Get(failed).error, "");
    ASSERT_TRUE(writer->execute("ALTER TABLE gone RENAME TO books;"));
    live.Submit("river");  // ending the worker with a text in hand: no result, no wait
  }
  inbox.results.clear();
  LiveSearch missing(dir.file("none.db"), [this](LiveSearchResult r) { inbox.Put(std::move(r)); });
  const std::uint64_t s = missing.Submit("yu");
  ASSERT_TRUE(inbox.WaitFor(s));
  EXPECT_FALSE(inbox.Get(s).ok);
  EXPECT_FALSE(inbox.Get(s).error.empty());
}

}  // namespace
}  // namespace quillery
