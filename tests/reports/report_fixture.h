// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A catalogue in a temporary folder, filled with plain INSERTs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/catalog_database.h"
#include "tests/support/test_support.h"

namespace quillery::test {

// Opening happens on construction, with a failure recorded but not thrown; exec and scalar then
// share the one connection.
struct Catalogue {
  // Declared first because path and db are built from it; db is destroyed before it.
  TempDir dir;
  std::string path = dir.file("vel_qy_books.db");
  std::unique_ptr<CatalogDatabase> db = std::make_unique<CatalogDatabase>(path);

  Catalogue() { EXPECT_TRUE(db->open()) << db->lastError(); }
  void exec(const std::string& sql) {
    ASSERT_TRUE(db->execute(sql)) << db->lastError() << "\n" << sql;
  }
  long long scalar(const std::string& sql) {
    // Stays -1 when the query fails or yields no row.
    long long v = -1;
    if (db->query(sql) && db->nextRow()) v = db->columnInteger64(0);
    db->finishQuery();
    return v;
  }
};

}  // namespace quillery::test
