// SPDX-License-Identifier: GPL-3.0-or-later
// The search's fast path against its plain query: for any text, the same books, every field, in
// the same order. The catalogue is made once per process, with the values that make the two
// paths work hardest: equal and missing titles, letters that fold outside ASCII, wildcards in
// the values, bytes that are not UTF-8, a BLOB, numbers.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "browse/search/search.h"
#include "catalog/catalog_database.h"
#include "catalog/sql_text.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace quillery;

// A literal is split where the letter after a hex escape is itself a hex digit: written as one
// piece, "\xFFab" would be read as a single escape. The empty last entry lets Phrase produce
// leading, trailing and doubled spaces.
const char* const kWords[] = {"dune",
                              "Dune",
                              "DUNE",
                              "harry",
                              "o'brien",
                              "war",
                              "the",
                              "of",
                              "a",
                              "ab",
                              "100%",
                              "snake_case",
                              "sci-fi",
                              "1999",
                              "\xC3\x89mile",
                              "\xC3\xA9mile",
                              "\xC3\x89MILE",
                              "\xD0\x94\xD0\x9E\xD0\xA1",
                              "\xD0\xB4\xD0\xBE\xD1\x81",
                              "\xC3\x84rger",
                              "\xE2\x84\xAA"
                              "elvin",
                              "\xC5\xBFun",
                              "\xC4\xB0stanbul",
                              "stra\xC3\x9F"
                              "e",
                              "\xCE\xA3\xCE\xA3",
                              "\xCF\x82",
                              "bad\xC3(",
                              "\xFF"
                              "ab",
                              "x",
                              ""};

// Draws a count from 0 to maxWords - 1, then one word per step, so maxWords must be at least 1,
// and 1 always gives an empty string.
std::string Phrase(std::mt19937& rng, int maxWords) {
  std::string out;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(maxWords));
  for (int i = 0; i < n; ++i)
    out += (i ? " " : "") + std::string(kWords[rng() % std::size(kWords)]);
  return out;
}

// The static local runs the lambda on the first call only; later inputs query the same open
// database, which is never written again here.
CatalogDatabase& Catalogue() {
  static std::unique_ptr<CatalogDatabase> db = [] {
    const std::string path = fuzz::InputPath("db");
    // Starts from no file, so rows left at this path by an earlier run cannot mix with the new
    // ones.
    std::remove(path.c_str());
    auto c = std::make_unique<CatalogDatabase>(path);
    if (!c->open()) std::abort();
    // The fixed seed gives the same draws in every run, so a failing text can be replayed against
    // the same rows.
    std::mt19937 rng(1);
    // One transaction around all the inserts spares SQLite a commit for each row.
    c->execute("BEGIN;");
    for (int i = 0; i < 400; ++i) {
      // About one value in six is SQL NULL, the rest quoted phrases that may be empty, so both
      // kinds of missing value occur.
      auto v = [&](int words) {
        return rng() % 6 == 0 ? std::string("NULL") : SqlQuote(Phrase(rng, words));
      };
      // A quarter of the titles are equal, which makes the order among ties part of what is
      // compared.
      const std::string title = rng() % 4 == 0 ? "'Same'" : rng() % 9 == 0 ? "NULL" : v(4);
      c->execute(
          "INSERT INTO books(type, title, author, description, tags, genre, isbn, date, "
          "identifier, language, rights, notes) VALUES ('epub', " +
          title + ", " + SqlQuote(Phrase(rng, 3) + " " + std::to_string(i)) + ", " + v(10) + ", " +
          v(3) + ", " + v(2) + ", " + (rng() % 2 ? "'9780000000001'" : "12.5") + ", " +
          (rng() % 2 ? "'1999-05-01'" : "'2001'") + ", " + v(2) + ", " + v(1) + ", " + v(2) + ", " +
          v(3) + ");");
    }
    // BLOB values in text columns: the notes value has a zero byte in its middle.
    c->execute(
        "INSERT INTO books(type, title, author, notes) VALUES "
        "('pdf', CAST('Blob Dune' AS BLOB), X'C3894D494C45', X'6475006E65');");
    c->execute("COMMIT;");
    return c;
  }();
  return *db;
}

// Writes one line per book in the order given, so the same books in another order make a different
// string.
std::string Fields(const std::vector<BookEntry>& books) {
  std::string out;
  for (const BookEntry& b : books) {
    out += std::to_string(b.id) + "|" + b.type + "|" + b.title + "|" + b.author + "|" + b.genre +
           "|" + b.language + "|" + b.identifier + "|" + b.isbn + "|" + b.description + "|" +
           b.rights + "|" + b.date + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64) return 0;  // longer texts only repeat what shorter ones try
  // Normalised once, so both queries get the identical text.
  const std::string text =
      NormaliseSearchText(std::string(reinterpret_cast<const char*>(data), size));
  if (text.empty()) return 0;
  CatalogDatabase& db = Catalogue();
  const std::string reference = Fields(QuerySearchReference(db, text));
  const std::string fast = Fields(QuerySearch(db, text));
  if (fast != reference) {
    std::fprintf(stderr, "different results for \"%s\"\nplain:\n%s\nfast:\n%s\n", text.c_str(),
                 reference.c_str(), fast.c_str());
    // Aborting is what makes the fuzzer record this input as a failure; a normal return would pass
    // it.
    std::abort();
  }
  return 0;
}
