// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the import's tests share: a catalogue in a temporary folder, and its rows read back.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"
#include "import/book_metadata.h"
#include "tests/support/test_support.h"

namespace quillery::test {

// A catalogue opened in a temporary folder of its own, beside the files a test writes there.
struct Catalogue {
  TempDir dir;
  CatalogDatabase db{dir.file("catalogue.db")};
  Catalogue() { EXPECT_TRUE(db.open()) << db.lastError(); }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// The first column of every row of a query, as text.
inline std::vector<std::string> Strings(CatalogDatabase& db, const std::string& sql) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.query(sql)) << db.lastError();
  while (db.nextRow()) out.push_back(db.columnText(0));
  db.finishQuery();
  return out;
}

// The first `columns` columns of a query's first row, as text; none when it has no row.
inline std::vector<std::string> FirstRow(CatalogDatabase& db, const std::string& sql, int columns) {
  std::vector<std::string> row;
  EXPECT_TRUE(db.query(sql)) << db.lastError();
  if (db.nextRow()) {
    for (int i = 0; i < columns; ++i) row.push_back(db.columnText(i));
  }
  db.finishQuery();
  return row;
}

// The first column of a query's first row as a number; -1 when there is none.
inline long long Scalar(CatalogDatabase& db, const std::string& sql) {
  long long n = -1;
  if (db.query(sql) && db.nextRow()) n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

// The corpus manifest's entries of these formats ("pdf", "mobi", ...), each naming its file and
// what independent tools read in it. A missing manifest fails the test.
inline std::vector<nlohmann::json> CorpusEntries(const std::vector<std::string>& formats) {
  std::ifstream in(CorpusDir() + "manifest.json");
  if (!in) {
    ADD_FAILURE() << "corpus manifest missing";
    return {};
  }
  const nlohmann::json manifest = nlohmann::json::parse(in);
  std::vector<nlohmann::json> entries;
  for (const auto& entry : manifest.at("files")) {
    for (const std::string& format : formats) {
      if (entry.at("format") == format) entries.push_back(entry);
    }
  }
  return entries;
}

// What `read(path, book)` makes of `bytes` written to a file "book.<type>" of its own, the book
// of that type as the import passes it in.
template <class Read>
BookMetadata ReadWritten(const std::string& bytes, const std::string& type, Read read) {
  TempDir dir;
  const std::string path = dir.file("book." + type);
  WriteFile(path, bytes);
  BookMetadata book;
  book.type = type;
  read(path, book);
  return book;
}

}  // namespace quillery::test
