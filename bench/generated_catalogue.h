// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The large generated catalogues the benchmarks share: where they live, how one book's row is
// drawn, and the generation itself (made once, reused while the row count matches).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/catalog_text.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"

namespace quillery_bench {

// A folder of the benchmarks' own below $TMPDIR (or /tmp).
inline std::filesystem::path TempFolder(const std::string& name = {}) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / name;
}

// The folder of the catalogues bench_app_scale generates and the other benchmarks read.
inline std::filesystem::path ScaleFolder() { return TempFolder("quillery-bench-scale"); }

inline std::filesystem::path ScaleCatalogue(int rows) {
  return ScaleFolder() / ("catalogue-" + std::to_string(rows) + ".db");
}

// The sizes to measure: QUILLERY_BENCH_SIZES ("10000,100000,300000,1000000"), else the given.
inline std::vector<int> BenchSizes(const char* fallback = "10000,100000") {
  std::vector<int> sizes;
  const char* listed = std::getenv("QUILLERY_BENCH_SIZES");
  for (std::string rest = listed && *listed ? listed : fallback; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const int rows = std::atoi(rest.substr(0, comma).c_str());
    if (rows > 0) sizes.push_back(rows);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return sizes;
}

// A field of /proc/self/status ("VmRSS", "VmHWM", ...) in MB.
inline double StatusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > length && line[length] == ':')
      return std::atof(line.c_str() + length + 1) / 1024.0;
  }
  return 0;
}

inline std::string Base64Noise(std::mt19937& rng, std::size_t chars) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(chars, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

inline long long CountRows(quillery::CatalogDatabase& db, const std::string& sql) {
  long long n = -1;
  if (db.query(sql) && db.nextRow()) n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

// The INSERT of generated book `i`: realistic texts throughout, with its type and cover drawn
// by `type()` and `image()` (each returning the value to quote).
template <class Type, class Image>
std::string GeneratedBookInsert(std::mt19937& rng, Words& words, int i, Type type, Image image) {
  using quillery::SqlQuote;
  const std::string author =
      std::string(kFirst[rng() % std::size(kFirst)]) + " " + kLast[rng() % std::size(kLast)];
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", 1900 + static_cast<int>(rng() % 125),
                1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
  char isbn[16];
  std::snprintf(isbn, sizeof isbn, "978%010u", static_cast<unsigned>(rng() % 1000000000u));
  return "INSERT INTO books (type, title, author, publisher, description, isbn, date, "
         "creation_date, modification_date, cost, currency, imageData, rights, language, "
         "copyright, genre, tags, identifier, rating) VALUES (" +
         SqlQuote(type()) + ", " +
         SqlQuote(words.Text(2 + static_cast<int>(rng() % 4)) + " " + std::to_string(i)) + ", " +
         SqlQuote(author) + ", " + SqlQuote(words.Text(2)) + ", " +
         SqlQuote(words.Text(60 + static_cast<int>(rng() % 100))) + ", " + SqlQuote(isbn) + ", " +
         SqlQuote(date) + ", '2026-01-01 10:00:00', '2026-01-01 10:00:00', 9.99, 'USD', " +
         SqlQuote(image()) + ", 'All rights reserved', " +
         SqlQuote(kLanguages[rng() % std::size(kLanguages)]) + ", " + SqlQuote(author) + ", " +
         SqlQuote(kGenres[rng() % std::size(kGenres)]) + ", " +
         SqlQuote(rng() % 10 == 0 ? words.Text(2) : "") + ", " +
         SqlQuote("urn:uuid:" + std::to_string(rng()) + "-" + std::to_string(i)) + ", " +
         std::to_string(rng() % 6) + ");";
}

// Fills an empty `books` table with `rows` rows from `insert(i)`, committed every 5,000 rows
// and reported on stderr every 50,000.
template <class Insert>
void GenerateBooks(quillery::CatalogDatabase& db, int rows, Insert insert) {
  db.execute("BEGIN;");
  for (int i = 0; i < rows; ++i) {
    db.execute(insert(i));
    if (i % 5000 == 4999) {
      db.execute("COMMIT;");
      db.execute("BEGIN;");
      if (i % 50000 == 49999) std::fprintf(stderr, "generated %d of %d books\n", i + 1, rows);
    }
  }
  db.execute("COMMIT;");
  db.execute("PRAGMA wal_checkpoint(TRUNCATE);");
}

// Opens `db` and, unless it holds exactly `rows` books already, empties it and runs
// `generate(db)`.
template <class Generate>
bool OpenGenerated(quillery::CatalogDatabase& db, int rows, Generate generate) {
  if (!db.open()) return false;
  if (CountRows(db, "SELECT COUNT(*) FROM books;") != rows) {
    db.execute("DELETE FROM books;");
    generate(db);
  }
  return true;
}

}  // namespace quillery_bench
