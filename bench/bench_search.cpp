// One search keystroke on large generated catalogues: the plain full-scan query against the same
// query narrowed through the trigram index. Rows carry realistic texts and an 8 KB Base64
// thumbnail, which is what makes the full scan slow (the later columns sit behind it).
//
// The catalogues are generated once into $TMPDIR/quillery-bench-search/ and reused by later
// runs (delete the folder to regenerate).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "browse/search_query.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "catalog/sql_text.h"

namespace {

using namespace quillery;

const char* const kCommon[] = {
    "the", "of", "and", "a", "to", "in", "is", "was", "his", "her", "that", "with", "for",
    "on", "as", "by", "from", "at", "an", "their", "who", "this", "which", "one", "new",
    "world", "life", "story", "love", "war", "night", "house", "city", "time", "death",
    "dark", "last", "first", "secret", "king", "queen", "empire", "river", "stone", "fire",
    "shadow", "garden", "journey", "letters", "winter", "summer", "daughter", "son", "family"};
const char* const kFirst[] = {"Anna", "John", "Maria", "Peter", "Elena", "David", "Sofia",
                              "James", "Laura", "Ivan", "Chloe", "Omar", "Yuki", "Hannah",
                              "Lucas", "Emma", "Noah", "Olivia", "Liam", "Mia"};
const char* const kLast[] = {"Smith", "Novak", "Garcia", "Rossi", "Muller", "Kowalski",
                             "Dubois", "Tanaka", "O'Brien", "Jensen", "Silva", "Nguyen",
                             "Herbert", "Zola", "Brown", "Weber", "Costa", "Ivanova"};
const char* const kGenres[] = {"Fiction", "Fantasy", "Science Fiction", "History", "Romance",
                               "Mystery", "Biography", "Poetry", "Comics", "Travel"};
const char* const kLanguages[] = {"English", "French", "German", "Spanish", "Italian"};

// Pseudo-words built from syllables, drawn with a Zipf-like skew so a few are common and most
// are rare, as in real descriptions.
class Words {
 public:
  explicit Words(std::mt19937& rng) : rng_(rng) {
    const char* syll[] = {"ka", "lo", "mi", "ren", "tor", "va", "qui", "sel", "dan", "fe",
                          "gro", "hul", "ish", "jor", "nu", "pra", "sto", "wen", "xa", "zu"};
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int k = 0; k < n; ++k) w += syll[rng_() % 20];
      vocab_.push_back(w);
    }
  }
  std::string Word() {
    if (rng_() % 2 == 0) return kCommon[rng_() % std::size(kCommon)];
    const double u = (rng_() % 1000000) / 1000000.0;
    return vocab_[static_cast<std::size_t>(vocab_.size() * u * u * u)];
  }
  std::string Text(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      out += Word();
    }
    return out;
  }

 private:
  std::mt19937& rng_;
  std::vector<std::string> vocab_;
};

std::string Base64Noise(std::mt19937& rng, std::size_t chars) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(chars, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

void Generate(CatalogDatabase& db, int rows) {
  std::mt19937 rng(2026);
  Words words(rng);
  db.execute("BEGIN;");
  for (int i = 0; i < rows; ++i) {
    const std::string author =
        std::string(kFirst[rng() % std::size(kFirst)]) + " " + kLast[rng() % std::size(kLast)];
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 1900 + static_cast<int>(rng() % 125),
                  1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    char isbn[16];
    std::snprintf(isbn, sizeof isbn, "978%010u", static_cast<unsigned>(rng() % 1000000000u));
    const std::string sql =
        "INSERT INTO books (type, title, author, publisher, description, isbn, date, "
        "creation_date, modification_date, cost, currency, imageData, rights, language, "
        "copyright, genre, tags, identifier, rating) VALUES ('epub', " +
        SqlQuote(words.Text(2 + static_cast<int>(rng() % 4)) + " " + std::to_string(i)) + ", " +
        SqlQuote(author) + ", " + SqlQuote(words.Text(2)) + ", " +
        SqlQuote(words.Text(60 + static_cast<int>(rng() % 100))) + ", " + SqlQuote(isbn) + ", " +
        SqlQuote(date) + ", '2026-01-01 10:00:00', '2026-01-01 10:00:00', 9.99, 'USD', " +
        SqlQuote(Base64Noise(rng, 8192)) + ", 'All rights reserved', " +
        SqlQuote(kLanguages[rng() % std::size(kLanguages)]) + ", " + SqlQuote(author) + ", " +
        SqlQuote(kGenres[rng() % std::size(kGenres)]) + ", " +
        SqlQuote(rng() % 10 == 0 ? words.Text(2) : "") + ", " +
        SqlQuote("urn:uuid:" + std::to_string(rng()) + "-" + std::to_string(i)) + ", " +
        std::to_string(rng() % 6) + ");";
    db.execute(sql);
    if (i % 5000 == 4999) {
      db.execute("COMMIT;");
      db.execute("BEGIN;");
    }
  }
  db.execute("COMMIT;");
}

long long Count(CatalogDatabase& db, const std::string& sql) {
  long long n = -1;
  if (db.query(sql) && db.nextRow()) n = db.columnInteger64(0);
  db.finishQuery();
  return n;
}

// One open catalogue per size for the whole run.
CatalogDatabase& Catalogue(int rows) {
  static std::map<int, std::unique_ptr<CatalogDatabase>> open;
  auto& slot = open[rows];
  if (slot) return *slot;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path folder =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "quillery-bench-search";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / ("catalogue-" + std::to_string(rows) + ".db")).string();
  slot = std::make_unique<CatalogDatabase>(path);
  slot->open();
  if (Count(*slot, "SELECT COUNT(*) FROM books;") != rows) {
    slot->execute("DELETE FROM books;");
    Generate(*slot, rows);
    slot->execute("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  // As the window runs it after its first load.
  for (const char* s : kLoadCatalogSettings) slot->execute(s);
  return *slot;
}

// Keystrokes worth comparing: a rare word (about 1 row in 300), two words of which one is rare,
// a surname (1 in 18), two common words, a word in nearly every row, a year, a short word the
// index cannot narrow (it falls back to the full scan), and a name with a quote.
const char* const kQueries[] = {"pranuwen", "fequidan herbert", "herbert", "secret garden",
                                "the",      "1999",             "of",      "o'brien"};

void BM_SearchReference(benchmark::State& state) {
  CatalogDatabase& db = Catalogue(static_cast<int>(state.range(0)));
  const std::string text = NormaliseSearchText(kQueries[state.range(1)]);
  std::size_t found = 0;
  for (auto _ : state) found = QuerySearchReference(db, text).size();
  state.SetLabel(std::string(kQueries[state.range(1)]) + " (" + std::to_string(found) + ")");
}

void BM_SearchIndexed(benchmark::State& state) {
  CatalogDatabase& db = Catalogue(static_cast<int>(state.range(0)));
  const std::string text = NormaliseSearchText(kQueries[state.range(1)]);
  std::size_t found = 0;
  for (auto _ : state) found = QuerySearch(db, text).size();
  state.SetLabel(std::string(kQueries[state.range(1)]) + " (" + std::to_string(found) + ")" +
                 (IndexedSearchSql(text) ? "" : " full scan"));
}

// What the index costs on disk, reported once per size.
void BM_IndexSize(benchmark::State& state) {
  CatalogDatabase& db = Catalogue(static_cast<int>(state.range(0)));
  long long index = 0, all = 0;
  for (auto _ : state) {
    index = Count(db, "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'books_fts%';");
    all = Count(db, "SELECT SUM(pgsize) FROM dbstat;");
  }
  state.counters["index_MB"] = static_cast<double>(index) / 1e6;
  state.counters["file_MB"] = static_cast<double>(all) / 1e6;
}

void Sizes(benchmark::internal::Benchmark* b, int iterations) {
  for (int rows : {10000, 100000}) {
    for (int q = 0; q < static_cast<int>(std::size(kQueries)); ++q) b->Args({rows, q});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(iterations);
}

BENCHMARK(BM_SearchReference)->Apply([](auto* b) { Sizes(b, 1); });
BENCHMARK(BM_SearchIndexed)->Apply([](auto* b) { Sizes(b, 3); });
BENCHMARK(BM_IndexSize)->Arg(10000)->Arg(100000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
