#include "reports/catalog_analytics.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace quillery {

namespace {

const AnalyticsTabSpec kSpecs[] = {
    {"Book Type",
     {{{"Type", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(type) AS type, COUNT(*) AS count FROM books GROUP BY LOWER(type) ORDER BY "
     "count DESC;"},
    {"Genre",
     {{{"Genre", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(genre) AS genre, COUNT(*) AS count FROM books GROUP BY LOWER(genre) ORDER BY "
     "count DESC LIMIT 100;"},
    {"Author",
     {{{"Author", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(author) AS author, COUNT(*) FROM books GROUP BY LOWER(author) ORDER BY "
     "COUNT(*) DESC LIMIT 100;"},
    {"Publisher",
     {{{"Publisher", 380}, {"Count", 80}, {"Percentage", 110}}},
     "SELECT LOWER(publisher), COUNT(*) FROM books GROUP BY LOWER(publisher) ORDER BY COUNT(*) "
     "DESC LIMIT 100;"},
    {"Top Books by Rating",
     {{{"Title", 320}, {"Author", 200}, {"Rating", 80}}},
     "SELECT title, author, MAX(rating) AS rating FROM books WHERE rating > 0 GROUP BY "
     "LOWER(title), LOWER(author) ORDER BY rating DESC, title COLLATE NOCASE ASC LIMIT 20;"},
};

// Case mapping needs Unicode tables whatever the user's locale; C.UTF-8 has them.
locale_t UnicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at text[i]; malformed bytes come back as -1, one byte long.
long Decode(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[i]);
  length = 1;
  if (b < 0x80) return b;
  const int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return -1;
  long cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return cp;
}

void Encode(long cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

long MapCase(long cp, bool upper) {
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {
    if (upper && cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
    if (!upper && cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
    return cp;
  }
  const auto wc = static_cast<wint_t>(cp);
  return static_cast<long>(upper ? towupper_l(wc, loc) : towlower_l(wc, loc));
}

bool InsideWord(long cp) {
  if (cp == '\'' || cp == 0x2019) return true;
  if (cp < 0) return false;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {
    return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || cp >= 0x80;
  }
  return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

template <typename Fn>
std::string MapEach(std::string_view text, Fn fn) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    const long cp = Decode(text, i, length);
    if (cp < 0) {
      out.append(text.substr(i, length));
    } else {
      Encode(fn(cp), out);
    }
    i += length;
  }
  return out;
}

std::string Decimal(std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

const AnalyticsTabSpec& AnalyticsTabInfo(AnalyticsTab tab) {
  return kSpecs[static_cast<int>(tab)];
}

std::string UpperCase(std::string_view text) {
  return MapEach(text, [](long cp) { return MapCase(cp, true); });
}

std::string Capitalise(std::string_view text) {
  bool inWord = false;
  return MapEach(text, [&inWord](long cp) {
    const bool wordChar = InsideWord(cp);
    const long mapped = wordChar ? MapCase(cp, !inWord) : cp;
    inWord = wordChar;
    return mapped;
  });
}

std::string Percentage(std::int64_t count, std::int64_t total) {
  if (total <= 0) return "0.00%";
  const float share =
      static_cast<float>(static_cast<double>(count) / static_cast<double>(total) * 100.0);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(share), std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00%";
  return std::string(buf, end) + "%";
}

std::vector<AnalyticsRow> CountRows(AnalyticsTab tab,
                                    const std::vector<std::pair<std::string, std::int64_t>>& read) {
  // The empty text and the missing value are separate groups in SQL but one "(Unknown)" row
  // here; their counts are added so the shares still sum to 100%.
  std::vector<std::pair<std::string, std::int64_t>> table;
  std::unordered_map<std::string, std::size_t> index;
  std::int64_t total = 0;
  for (const auto& [rawName, count] : read) {
    const std::string name = rawName.empty() ? kUnknownName : rawName;
    auto [it, added] = index.try_emplace(name, table.size());
    if (added) {
      table.emplace_back(name, count);
    } else {
      table[it->second].second += count;
    }
    total += count;
  }
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<AnalyticsRow> rows;
  rows.reserve(table.size());
  for (const auto& [name, count] : table) {
    rows.push_back({tab == AnalyticsTab::BookType ? UpperCase(name) : Capitalise(name),
                    Decimal(count), Percentage(count, total)});
  }
  return rows;
}

std::vector<AnalyticsRow> LoadAnalyticsRows(CatalogDatabase& db, AnalyticsTab tab) {
  std::vector<AnalyticsRow> rows;
  if (!db.query(AnalyticsTabInfo(tab).query)) {
    db.finishQuery();
    return rows;
  }
  if (tab == AnalyticsTab::TopRated) {
    while (db.nextRow()) {
      rows.push_back({db.columnText(0), Capitalise(db.columnText(1)),
                      Decimal(db.columnInteger64(2))});
    }
    db.finishQuery();
    return rows;
  }
  std::vector<std::pair<std::string, std::int64_t>> read;
  while (db.nextRow()) read.emplace_back(db.columnText(0), db.columnInteger64(1));
  db.finishQuery();
  return CountRows(tab, read);
}

}  // namespace quillery
