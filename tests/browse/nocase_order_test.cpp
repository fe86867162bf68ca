// SPDX-License-Identifier: GPL-3.0-or-later
// Our own NOCASE order against SQLite's: every pair of a set of awkward texts compared by both,
// and a whole order (NULLs, ties by id, descending) against ORDER BY ... COLLATE NOCASE.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "browse/nocase_order.h"

namespace quillery {
namespace {

using namespace std::string_literals;

// Case, bytes beyond ASCII (never folded), the letters beside the capitals in ASCII ('@', '[',
// '_', '`'), prefixes, and zero bytes, where NOCASE stops comparing but a longer text still
// sorts after.
const std::vector<std::string> kTexts = {
    "",     "a",    "A",     "ab",    "aB",    "Ab",   "abc",      "b",        "Z",
    "z",    "@",    "[",     "_",     "`",     "{",    "\xC3\xA9", "\xC3\x89", "e\xCC\x81",
    "\x7F", "\xFF", "a\0b"s, "a\0c"s, "A\0B"s, "a\0"s, "\0"s,      "\0a"s};

int Sign(int v) { return (v > 0) - (v < 0); }

class NoCase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

TEST_F(NoCase, EveryPairComparesAsSqliteComparesIt) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT CASE WHEN ?1 < ?2 COLLATE NOCASE THEN -1 "
                               "WHEN ?1 = ?2 COLLATE NOCASE THEN 0 ELSE 1 END;",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (const std::string& a : kTexts) {
    for (const std::string& b : kTexts) {
      sqlite3_bind_text(st, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(Sign(CompareNoCase(a, b)), sqlite3_column_int(st, 0))
          << testing::PrintToString(a) << " against " << testing::PrintToString(b);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
}

TEST_F(NoCase, AWholeOrderIsSqlitesWithNullsFirstAndTiesById) {
  // Every text twice (ties), and NULLs, in an order of ids that is neither sorted nor reversed.
  std::vector<std::optional<std::string>> keys;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& t : kTexts) keys.emplace_back(t);
    keys.emplace_back(std::nullopt);
  }
  std::vector<std::int64_t> ids(keys.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 37) % 101);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2);", -1, &insert, nullptr),
            SQLITE_OK);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sqlite3_bind_int64(insert, 1, ids[i]);
    if (keys[i])
      sqlite3_bind_text(insert, 2, keys[i]->data(), static_cast<int>(keys[i]->size()),
                        SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(insert, 2);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);

  for (const bool descending : {false, true}) {
    std::vector<std::int64_t> expected;
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT id FROM t ORDER BY k COLLATE NOCASE ") +
                            (descending ? "DESC" : "ASC") + ", id ASC;";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) expected.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);

    const std::vector<std::uint32_t> at = NoCaseOrder(
        keys.size(),
        [&](std::size_t i) -> std::optional<std::string_view> {
          if (!keys[i]) return std::nullopt;
          return std::string_view(*keys[i]);
        },
        [&](std::size_t i) { return ids[i]; }, descending);
    std::vector<std::int64_t> ours;
    for (std::uint32_t i : at) ours.push_back(ids[i]);
    EXPECT_EQ(ours, expected) << (descending ? "descending" : "ascending");
  }
}

}  // namespace
}  // namespace quillery
