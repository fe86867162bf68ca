// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/kept_lists.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <thread>

#include "browse/nocase_order.h"
#include "catalog/catalog_database.h"
#include "catalog/search_index.h"
#include "text/ascii.h"

namespace quillery {

namespace {

// The columns kept, in the order the statements below select them after the id. A sort
// number (1 to 6) is the index of its column here.
constexpr int kType = 0, kTitle = 1, kAuthor = 2, kPublisher = 3, kGenre = 4;
constexpr int kColumns = 7;
constexpr const char* kSelect =
    "SELECT id, type, title, author, publisher, genre, date, modification_date, rating FROM books";
constexpr std::uint32_t kNone = UINT32_MAX;

// The value lists kept: genre, author, publisher, with their columns.
constexpr int kListColumn[3] = {kGenre, kAuthor, kPublisher};
int ListOf(FacetKind kind) {
  switch (kind) {
    case FacetKind::Genre:
      return 0;
    case FacetKind::Author:
      return 1;
    case FacetKind::Publisher:
      return 2;
    default:
      return -1;
  }
}

// Versions are never reused, by any cache of the run.
std::uint64_t NextVersion() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

bool RatingKeysEqual(const std::map<long long, std::size_t>& a,
                     const std::map<long long, std::size_t>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first) return false;
  return true;
}

enum RatingKind : std::uint8_t { kRatingNull, kRatingInt, kRatingOff };

}  // namespace

// The distinct texts of one column, each with the books that hold it and the smallest of
// their ids.
struct ListCache::Pool {
  std::unordered_map<std::string, std::uint32_t> index;
  std::vector<const std::string*> text;
  std::vector<std::uint32_t> count;
  std::vector<std::int64_t> firstId;
  std::vector<std::uint32_t> freeIds;

  std::uint32_t Add(std::string&& value, std::int64_t id) {
    auto [at, added] = index.try_emplace(std::move(value), 0);
    if (added) {
      std::uint32_t v;
      if (!freeIds.empty()) {
        v = freeIds.back();
        freeIds.pop_back();
        text[v] = &at->first;
        count[v] = 0;
        firstId[v] = id;
      } else {
        v = static_cast<std::uint32_t>(text.size());
        text.push_back(&at->first);
        count.push_back(0);
        firstId.push_back(id);
      }
      at->second = v;
    }
    const std::uint32_t v = at->second;
    ++count[v];
    firstId[v] = std::min(firstId[v], id);
    return v;
  }
  // False when the value's first book left while others still hold it.
  bool Remove(std::uint32_t v, std::int64_t id) {
    if (--count[v] == 0) {
      index.erase(*text[v]);
      text[v] = nullptr;
      freeIds.push_back(v);
      return true;
    }
    return firstId[v] != id;
  }
};

struct ListCache::Row {
  std::int64_t id = 0;
  std::string title;
  std::array<std::uint32_t, kColumns> value{};  // by column; kNone when NULL (title: unused)
  long long rating = 0;
  std::uint8_t ratingKind = kRatingNull;
  std::uint8_t nullMask = 0;     // bit per column
  std::uint8_t nonTextMask = 0;  // bit per column
  bool live = false;
};

struct ListCache::Fresh {
  std::int64_t id = 0;
  std::array<std::string, kColumns> text;
  std::array<std::uint32_t, kColumns> value{};  // a whole reading's pooled texts, by column
  std::uint8_t nullMask = 0;
  std::uint8_t nonTextMask = 0;
  long long rating = 0;
  std::uint8_t ratingKind = kRatingNull;
};

ListCache::ListCache() : pools_(std::make_unique<std::array<Pool, 7>>()), version_(NextVersion()) {}
ListCache::~ListCache() = default;

bool ListCache::ReadRow(sqlite3_stmt* st, Fresh& out) {
  out.id = sqlite3_column_int64(st, 0);
  out.nullMask = out.nonTextMask = 0;
  for (int c = 0; c < kColumns; ++c) {
    const int type = sqlite3_column_type(st, c + 1);
    if (type == SQLITE_NULL) {
      out.nullMask |= 1u << c;
      out.text[c].clear();
      continue;
    }
    if (type != SQLITE_TEXT) out.nonTextMask |= 1u << c;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c + 1));
    out.text[c].assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c + 1)));
  }
  const int ratingType = sqlite3_column_type(st, kColumns + 1);
  out.rating = sqlite3_column_int64(st, kColumns + 1);
  out.ratingKind = ratingType == SQLITE_NULL ? kRatingNull
                   : ratingType == SQLITE_INTEGER && out.rating >= INT_MIN && out.rating <= INT_MAX
                       ? kRatingInt
                       : kRatingOff;
  return true;
}

std::optional<std::string_view> ListCache::Key(std::uint32_t slot, int column) const {
  const Row& r = rows_[slot];
  if (r.nullMask & (1u << column)) return std::nullopt;
  if (column == kTitle) return std::string_view(r.title);
  return std::string_view(*(*pools_)[column].text[r.value[column]]);
}

bool ListCache::OrderLess(int column, bool descending, std::uint32_t a, std::uint32_t b) const {
  const std::optional<std::string_view> ka = Key(a, column), kb = Key(b, column);
  int c = int{ka.has_value()} - int{kb.has_value()};
  if (c == 0 && ka) c = CompareNoCase(*ka, *kb);
  if (descending) c = -c;
  return c != 0 ? c < 0 : rows_[a].id < rows_[b].id;
}

bool ListCache::ValueLess(int list, std::uint32_t a, std::uint32_t b) const {
  const Pool& pool = (*pools_)[kListColumn[list]];
  const std::string &ta = *pool.text[a], &tb = *pool.text[b];
  const int c = CompareNoCase(ta, tb);
  if (c != 0) return c < 0;
  // Equal spellings: as the statement's scan meets them.
  if (kListColumn[list] == kPublisher) return pool.firstId[a] < pool.firstId[b];
  return ta < tb;
}

std::unique_ptr<ListCache> ListCache::Load(sqlite3* db, const std::atomic<bool>* cancel) {
  auto cache = std::make_unique<ListCache>();
  if (!db) return nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, (std::string(kSelect) + ";").c_str(), -1, &st, nullptr) != SQLITE_OK)
    return nullptr;
  std::vector<Fresh> fresh;
  int rc;
  std::size_t n = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if ((++n & 1023) == 0 && cancel && cancel->load()) break;
    fresh.emplace_back();
    ReadRow(st, fresh.back());
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return nullptr;
  cache->Apply(fresh, {}, true);
  // The rows read and the sorts' scratch are freed by now: handed back to the system, rather
  // than kept by the allocator beside the lists for the rest of the run.
  std::vector<Fresh>().swap(fresh);
  malloc_trim(0);
  if (cancel && cancel->load()) return nullptr;
  return cache;
}

bool ListCache::Update(sqlite3* db, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return true;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, (std::string(kSelect) + " WHERE id = ?1;").c_str(), -1, &st,
                         nullptr) != SQLITE_OK)
    return false;
  std::vector<Fresh> fresh;
  std::vector<std::int64_t> gone;
  bool ok = true;
  for (std::int64_t id : ids) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, id);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      fresh.emplace_back();
      ReadRow(st, fresh.back());
    } else if (rc == SQLITE_DONE) {
      gone.push_back(id);
    } else {
      ok = false;
      break;
    }
  }
  sqlite3_finalize(st);
  if (!ok) return false;
  Apply(fresh, gone, false);
  return true;
}

void ListCache::Clear() {
  rows_.clear();
  freeSlots_.clear();
  slotOf_.clear();
  live_ = 0;
  pools_ = std::make_unique<std::array<Pool, 7>>();
  nonText_ = {};
  ratingsOff_ = 0;
  ratings_.clear();
  for (auto& order : orders_) order.clear();
  for (auto& list : values_) list.clear();
  for (auto& v : facetVersion_) v = NextVersion();
  version_ = NextVersion();
}

void ListCache::Apply(std::vector<Fresh>& fresh, const std::vector<std::int64_t>& gone,
                      bool initial) {
  std::array<Pool, 7>& pools = *pools_;
  // Slots whose place in the orders must be found again, and the values whose place in a
  // value list must.
  std::vector<std::uint32_t> touched;
  std::array<std::vector<std::uint32_t>, 3> touchedValues;
  std::array<std::unordered_set<std::uint32_t>, 3> firstLost;  // values to find a new first id
  bool ratingsTouched = false;
  // The lists as they stood, to tell whether their texts changed: the same value ids in the
  // same places, none of them freed and taken again by another text within the batch.
  std::array<std::vector<std::uint32_t>, 3> before;
  std::array<std::vector<std::pair<std::uint32_t, std::string>>, 3> freed;  // and their texts
  std::map<long long, std::size_t> ratingsBefore;
  if (!initial) {
    before = values_;
    ratingsBefore = ratings_;
  }

  auto leave = [&](std::uint32_t slot) {
    Row& r = rows_[slot];
    for (int c = 0; c < kColumns; ++c) {
      if (r.nonTextMask & (1u << c)) --nonText_[c];
      if (c == kTitle || r.value[c] == kNone) continue;
      const std::uint32_t v = r.value[c];
      // A value its last book leaves: its text, to tell whether the same text takes its id again.
      std::string lastText;
      if (!initial && pools[c].count[v] == 1) lastText = *pools[c].text[v];
      const bool firstKept = pools[c].Remove(v, r.id);
      for (int l = 0; l < 3; ++l) {
        if (kListColumn[l] != c) continue;
        touchedValues[l].push_back(v);
        if (pools[c].count[v] == 0) freed[l].emplace_back(v, lastText);
        if (!firstKept && c == kPublisher) firstLost[l].insert(v);
      }
    }
    if (r.ratingKind == kRatingInt) {
      if (--ratings_[r.rating] == 0) ratings_.erase(r.rating);
    } else if (r.ratingKind == kRatingOff) {
      --ratingsOff_;
    }
    ratingsTouched = true;
    r.title.clear();
    r.title.shrink_to_fit();
    r.live = false;
  };

  if (!initial) {
    for (std::int64_t id : gone) {
      auto it = slotOf_.find(id);
      if (it == slotOf_.end()) continue;
      leave(it->second);
      touched.push_back(it->second);
      freeSlots_.push_back(it->second);
      slotOf_.erase(it);
      --live_;
    }
  }
  // A whole reading places the rows in title order, their titles copied in that order too: the
  // walk of the title order, the one without a pooled key, then runs through memory in
  // sequence instead of meeting every row and title out of place.
  // The title order is sorted beside the pooling of the other columns' texts, which writes
  // nothing the sort reads.
  std::vector<std::uint32_t> arrival;
  if (initial) {
    rows_.reserve(fresh.size());
    auto sortTitles = [&] {
      arrival = NoCaseOrder(
          fresh.size(),
          [&](std::size_t i) -> std::optional<std::string_view> {
            if (fresh[i].nullMask & (1u << kTitle)) return std::nullopt;
            return std::string_view(fresh[i].text[kTitle]);
          },
          [&](std::size_t i) { return fresh[i].id; }, false);
    };
    std::thread beside;
    if (fresh.size() >= 20000 && KeptLists::SortThreads() > 1) beside = std::thread(sortTitles);
    for (Fresh& f : fresh)
      for (int c = 0; c < kColumns; ++c)
        if (c != kTitle && !(f.nullMask & (1u << c)))
          f.value[c] = pools[c].Add(std::move(f.text[c]), f.id);
    if (beside.joinable())
      beside.join();
    else
      sortTitles();
  }
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    Fresh& f = initial ? fresh[arrival[k]] : fresh[k];
    std::uint32_t slot;
    auto it = initial ? slotOf_.end() : slotOf_.find(f.id);
    if (it != slotOf_.end()) {
      slot = it->second;
      leave(slot);
    } else {
      if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
      } else {
        slot = static_cast<std::uint32_t>(rows_.size());
        rows_.emplace_back();
      }
      slotOf_.emplace(f.id, slot);
      ++live_;
    }
    if (!initial) touched.push_back(slot);
    Row& r = rows_[slot];
    r.id = f.id;
    r.live = true;
    r.nullMask = f.nullMask;
    r.nonTextMask = f.nonTextMask;
    for (int c = 0; c < kColumns; ++c) {
      if (f.nonTextMask & (1u << c)) ++nonText_[c];
      if (c == kTitle) {
        if (initial)
          r.title.assign(f.text[c]);
        else
          r.title = std::move(f.text[c]);
        continue;
      }
      if (f.nullMask & (1u << c)) {
        r.value[c] = kNone;
        continue;
      }
      r.value[c] = initial ? f.value[c] : pools[c].Add(std::move(f.text[c]), f.id);
      for (int l = 0; l < 3; ++l)
        if (kListColumn[l] == c && !initial) touchedValues[l].push_back(r.value[c]);
    }
    r.rating = f.rating;
    r.ratingKind = f.ratingKind;
    if (r.ratingKind == kRatingInt) ++ratings_[r.rating];
    if (r.ratingKind == kRatingOff) ++ratingsOff_;
    ratingsTouched = true;
  }
  fresh.clear();

  // A value whose first book left (publishers only tie on it): its first id, found again.
  for (int l = 0; l < 3; ++l) {
    if (firstLost[l].empty()) continue;
    const int c = kListColumn[l];
    std::vector<std::uint32_t> lost;
    for (std::uint32_t v : firstLost[l])
      if (pools[c].count[v] > 0) {
        pools[c].firstId[v] = INT64_MAX;
        lost.push_back(v);
      }
    if (lost.empty()) continue;
    std::vector<char> isLost(pools[c].text.size(), 0);
    for (std::uint32_t v : lost) isLost[v] = 1;
    for (const Row& r : rows_) {
      if (!r.live || r.value[c] == kNone || !isLost[r.value[c]]) continue;
      std::int64_t& first = pools[c].firstId[r.value[c]];
      first = std::min(first, r.id);
    }
  }

  if (initial) {
    // The title order is the rows' own. Each other order sorts its column's distinct texts
    // (far fewer than the books, for most columns) and ranks them, texts equal without case
    // sharing a rank; the books then go to their places by rank in one counting pass over the
    // books in id order, which keeps equal keys in id order. The sorted texts of the genre,
    // author and publisher columns are their value lists too. Five jobs over rows nothing
    // writes meanwhile, shared among the threads.
    const std::size_t n = rows_.size();
    orders_[0].resize(n);
    for (std::size_t i = 0; i < n; ++i) orders_[0][i] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t> byId(n);
    for (std::size_t k = 0; k < n; ++k) byId[arrival[k]] = static_cast<std::uint32_t>(k);
    bool idOrder = true;
    for (std::size_t i = 1; i < n && idOrder; ++i)
      idOrder = rows_[byId[i - 1]].id < rows_[byId[i]].id;
    if (!idOrder)
      std::sort(byId.begin(), byId.end(),
                [&](std::uint32_t a, std::uint32_t b) { return rows_[a].id < rows_[b].id; });
    std::atomic<int> next{1};
    auto work = [&] {
      for (int job; (job = next++) < 6;) {
        const int column = job + 1;  // the sort number's column
        const Pool& pool = pools[column];
        int l = -1;
        for (int k = 0; k < 3; ++k)
          if (kListColumn[k] == column) l = k;
        std::vector<std::uint32_t> texts;
        for (std::uint32_t v = 0; v < pool.text.size(); ++v)
          if (pool.count[v] > 0) texts.push_back(v);
        const std::vector<std::uint32_t> at = NoCaseOrder(
            texts.size(),
            [&](std::size_t i) { return std::optional<std::string_view>(*pool.text[texts[i]]); },
            [](std::size_t) { return std::int64_t{0}; }, false);
        std::vector<std::uint32_t> sorted(texts.size());
        for (std::size_t i = 0; i < at.size(); ++i) sorted[i] = texts[at[i]];
        // Ranks from 1 (0 is NULL), a group of texts equal without case sharing one; within a
        // group a value list keeps the statement's order of equal spellings.
        std::vector<std::uint32_t> rank(pool.text.size(), 0);
        std::uint32_t ranks = 0;
        for (std::size_t i = 0, j; i < sorted.size(); i = j) {
          j = i + 1;
          while (j < sorted.size() &&
                 CompareNoCase(*pool.text[sorted[i]], *pool.text[sorted[j]]) == 0)
            ++j;
          ++ranks;
          for (std::size_t k = i; k < j; ++k) rank[sorted[k]] = ranks;
          if (l >= 0 && j - i > 1)
            std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                      sorted.begin() + static_cast<std::ptrdiff_t>(j),
                      [&](std::uint32_t a, std::uint32_t b) { return ValueLess(l, a, b); });
        }
        if (l >= 0) {
          std::vector<std::uint32_t>& list = values_[l];
          list.clear();
          for (std::uint32_t v : sorted)
            if (!pool.text[v]->empty()) list.push_back(v);
        }
        // A descending order reverses the ranks, NULL last; equal keys stay in id order.
        const bool descending = kSortOrders[job].descending;
        auto keyOf = [&](std::uint32_t slot) {
          const std::uint32_t v = rows_[slot].value[column];
          const std::uint32_t r = v == kNone ? 0 : rank[v];
          return descending ? ranks - r : r;
        };
        std::vector<std::uint32_t> start(static_cast<std::size_t>(ranks) + 2, 0);
        for (std::uint32_t slot : byId) ++start[keyOf(slot) + 1];
        for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
        std::vector<std::uint32_t>& order = orders_[job];
        order.resize(n);
        for (std::uint32_t slot : byId) order[start[keyOf(slot)]++] = slot;
      }
    };
    const int threads = std::clamp(n < 20000 ? 1 : KeptLists::SortThreads(), 1, 5);
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    for (auto& v : facetVersion_) v = NextVersion();
    return;
  }

  // Each kept order: the touched slots out, those still listed back in at their places.
  if (!touched.empty()) {
    version_ = NextVersion();
    std::vector<char> mark(rows_.size(), 0);
    for (std::uint32_t s : touched) mark[s] = 1;
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<std::uint32_t> back;
    for (std::uint32_t s : touched)
      if (rows_[s].live) back.push_back(s);
    for (int s = 1; s <= 6; ++s) {
      const bool desc = kSortOrders[s - 1].descending;
      auto less = [&](std::uint32_t a, std::uint32_t b) { return OrderLess(s, desc, a, b); };
      std::vector<std::uint32_t>& order = orders_[s - 1];
      order.erase(
          std::remove_if(order.begin(), order.end(), [&](std::uint32_t x) { return mark[x] != 0; }),
          order.end());
      std::vector<std::uint32_t> in = back;
      std::sort(in.begin(), in.end(), less);
      if (in.size() <= 8) {
        for (std::uint32_t x : in)
          order.insert(std::lower_bound(order.begin(), order.end(), x, less), x);
      } else {
        std::vector<std::uint32_t> merged;
        merged.reserve(order.size() + in.size());
        std::merge(order.begin(), order.end(), in.begin(), in.end(), std::back_inserter(merged),
                   less);
        order.swap(merged);
      }
    }
  }
  for (int l = 0; l < 3; ++l) {
    std::vector<std::uint32_t>& t = touchedValues[l];
    for (std::uint32_t v : firstLost[l]) t.push_back(v);
    if (t.empty()) continue;
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    const Pool& pool = pools[kListColumn[l]];
    auto less = [&](std::uint32_t a, std::uint32_t b) { return ValueLess(l, a, b); };
    std::vector<std::uint32_t>& list = values_[l];
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [&](std::uint32_t v) { return std::binary_search(t.begin(), t.end(), v); }),
        list.end());
    std::vector<std::uint32_t> in;
    for (std::uint32_t v : t)
      if (v < pool.count.size() && pool.count[v] > 0 && !pool.text[v]->empty()) in.push_back(v);
    std::sort(in.begin(), in.end(), less);
    std::vector<std::uint32_t> merged;
    if (in.size() <= 8) {
      // A save's few values: each found by a binary search, rather than a merge that compares
      // every text of a long list.
      merged = list;
      for (std::uint32_t v : in)
        merged.insert(std::upper_bound(merged.begin(), merged.end(), v, less), v);
    } else {
      merged.reserve(list.size() + in.size());
      std::merge(list.begin(), list.end(), in.begin(), in.end(), std::back_inserter(merged), less);
    }
    // The version moves only when the texts listed did: a save that keeps a book's genre,
    // author and publisher leaves the lists as they were shown.
    bool same = merged == before[l];
    // A value freed and taken again within the batch lists the same text only when the text
    // is the one it had (a save that keeps a book's only-its-own publisher).
    for (std::size_t i = 0; same && i < freed[l].size(); ++i) {
      const auto& [v, text] = freed[l][i];
      same = pool.count[v] == 0 || (pool.text[v] && *pool.text[v] == text);
    }
    list.swap(merged);
    const FacetKind kinds[3] = {FacetKind::Genre, FacetKind::Author, FacetKind::Publisher};
    if (!same) facetVersion_[static_cast<int>(kinds[l])] = NextVersion();
  }
  if (ratingsTouched && !RatingKeysEqual(ratingsBefore, ratings_))
    facetVersion_[static_cast<int>(FacetKind::Rating)] = NextVersion();
}

std::optional<std::vector<ListedBook>> ListCache::List(const ViewFilter& filter,
                                                       int sortNumber) const {
  std::vector<ListedBook> out;
  if (!ListInto(filter, sortNumber, out)) return std::nullopt;
  return out;
}

bool ListCache::ListSlots(const ViewFilter& filter, int sortNumber,
                          std::vector<std::uint32_t>& out) const {
  if (sortNumber < 1 || sortNumber > 6 || nonText_[sortNumber]) return false;
  const std::array<Pool, 7>& pools = *pools_;
  // The type condition, decided once per distinct type: LOWER folds ASCII only.
  std::vector<char> typeOk;
  const bool byType = !filter.typeCode.empty();
  if (byType) {
    if (nonText_[kType]) return false;
    const Pool& pool = pools[kType];
    typeOk.assign(pool.text.size(), 0);
    for (std::size_t v = 0; v < pool.text.size(); ++v)
      typeOk[v] = pool.text[v] && AsciiLower(*pool.text[v]) == filter.typeCode;
  }
  int facetColumn = -1;
  std::uint32_t facetValue = kNone;
  bool byRating = false;
  if (filter.facetKind == static_cast<int>(FacetKind::Rating)) {
    if (ratingsOff_) return false;
    byRating = true;
  } else if (filter.facetKind >= 0) {
    const int l = ListOf(static_cast<FacetKind>(filter.facetKind));
    if (l < 0) return false;
    facetColumn = kListColumn[l];
    // A text with a zero byte ends the statement's literal there: the statement says.
    if (nonText_[facetColumn] || filter.facetText.find('\0') != std::string::npos) return false;
    auto it = pools[facetColumn].index.find(filter.facetText);
    if (it == pools[facetColumn].index.end()) {
      out.clear();
      return true;
    }
    facetValue = it->second;
  }
  const std::vector<std::uint32_t>& order = orders_[sortNumber - 1];
  if (!byType && facetColumn < 0 && !byRating) {
    // The whole order: a copy of its slots, no row visited.
    out.assign(order.begin(), order.end());
    return true;
  }
  auto listed = [&](const Row& r) {
    if (byType && (r.value[kType] == kNone || !typeOk[r.value[kType]])) return false;
    if (facetColumn >= 0 && r.value[facetColumn] != facetValue) return false;
    if (byRating && (r.ratingKind != kRatingInt || r.rating != filter.rating)) return false;
    return true;
  };
  // The rows are visited out of their order in memory: each is asked for ahead of its turn.
  // A long order is split over several threads, each its own stretch.
  const int threads =
      order.size() < ParallelListFrom() ? 1 : std::clamp(KeptLists::SortThreads(), 1, 8);
  const auto parts = static_cast<std::size_t>(threads);
  std::vector<std::vector<std::uint32_t>> found(parts);
  auto part = [&](std::size_t p) {
    const std::size_t from = order.size() * p / parts, to = order.size() * (p + 1) / parts;
    std::vector<std::uint32_t>& mine = p == 0 ? out : found[p];
    mine.clear();
    for (std::size_t i = from; i < to; ++i) {
      if (i + 16 < to) __builtin_prefetch(&rows_[order[i + 16]]);
      if (listed(rows_[order[i]])) mine.push_back(order[i]);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t p = 1; p < parts; ++p) helpers.emplace_back(part, p);
  part(0);
  for (std::thread& t : helpers) t.join();
  for (std::size_t p = 1; p < parts; ++p) out.insert(out.end(), found[p].begin(), found[p].end());
  return true;
}

void ListCache::EntryAt(std::uint32_t slot, ListedBook& e) const {
  const std::array<Pool, 7>& pools = *pools_;
  const Row& r = rows_[slot];
  const std::uint32_t t = r.value[kType], a = r.value[kAuthor];
  e.id = r.id;
  if (t == kNone)
    e.type.clear();
  else
    e.type.assign(*pools[kType].text[t]);
  e.title.assign(r.title);
  if (a == kNone)
    e.author.clear();
  else
    e.author.assign(*pools[kAuthor].text[a]);
}

std::int64_t ListCache::IdAt(std::uint32_t slot) const { return rows_[slot].id; }

std::optional<std::uint32_t> ListCache::SlotOf(std::int64_t id) const {
  auto it = slotOf_.find(id);
  if (it == slotOf_.end()) return std::nullopt;
  return it->second;
}

bool ListCache::ListInto(const ViewFilter& filter, int sortNumber,
                         std::vector<ListedBook>& out) const {
  std::vector<std::uint32_t> slots;
  if (!ListSlots(filter, sortNumber, slots)) return false;
  out.resize(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i + 16 < slots.size()) __builtin_prefetch(&rows_[slots[i + 16]]);
    if (i + 8 < slots.size()) __builtin_prefetch(rows_[slots[i + 8]].title.data());
    EntryAt(slots[i], out[i]);
  }
  return true;
}

std::size_t& ListCache::ParallelListFrom() {
  static std::size_t from = 100000;
  return from;
}

std::optional<std::vector<std::string>> ListCache::FacetValues(FacetKind kind) const {
  const SharedValues values = SharedFacetValues(kind);
  if (!values) return std::nullopt;
  return *values;
}

ListCache::SharedValues ListCache::SharedFacetValues(FacetKind kind) const {
  const int k = static_cast<int>(kind);
  if (k < 0 || k >= 4) return nullptr;
  const int l = ListOf(kind);
  // A key stored as a number or a blob: the statement answers (asked before the list kept).
  if (kind == FacetKind::Rating ? ratingsOff_ != 0 : (l < 0 || nonText_[kListColumn[l]]))
    return nullptr;
  if (facetShared_[k] && facetSharedVersion_[k] == facetVersion_[k]) return facetShared_[k];
  auto out = std::make_shared<std::vector<std::string>>(1, std::string(kFacetAll));
  if (kind == FacetKind::Rating) {
    for (auto it = ratings_.rbegin(); it != ratings_.rend() && it->first > 0; ++it)
      out->push_back(std::to_string(it->first));
  } else {
    const Pool& pool = (*pools_)[kListColumn[l]];
    out->reserve(values_[l].size() + 1);
    for (std::uint32_t v : values_[l]) out->push_back(*pool.text[v]);
  }
  facetShared_[k] = std::move(out);
  facetSharedVersion_[k] = facetVersion_[k];
  return facetShared_[k];
}

// ---- KeptLists

std::function<void()>& KeptLists::BeforeWorkerLoad() {
  static std::function<void()> hook;
  return hook;
}

int& KeptLists::SortThreads() {
  static int threads = 1;
  return threads;
}

std::size_t& KeptLists::LoadAtOnceLimit() {
  static std::size_t limit = 20000;
  return limit;
}

KeptLists::KeptLists(CatalogDatabase& db, std::function<void()> loaded)
    : db_(db),
      serial_(db.serial()),
      onLoaded_(std::move(loaded)),
      shared_(std::make_shared<Shared>()) {
  std::weak_ptr<Shared> weak = shared_;
  db_.setBooksChangeListener([weak](std::int64_t id) {
    if (auto shared = weak.lock()) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->changed.insert(id);
      if (shared->loading) shared->changedInLoad.insert(id);
    }
  });
}

KeptLists::~KeptLists() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

bool KeptLists::Serves(const CatalogDatabase& db) const { return db.serial() == serial_; }

bool KeptLists::loading() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->loading;
}

bool KeptLists::ChangedElsewhere() {
  const std::int64_t version = FileDataVersion(db_.handle());
  if (version == cacheVersion_) return false;
  const std::optional<long long> outside = OtherConnectionsBookChanges(db_.handle());
  if (!outside || !cacheOutside_ || *outside != *cacheOutside_) return true;
  // Only the search data (or another table) changed.
  cacheVersion_ = version;
  return false;
}

void KeptLists::StartLoad() {
  // Asked before the lock: the change listener takes it inside SQLite's own.
  const std::int64_t version = FileDataVersion(db_.handle());
  const std::optional<long long> outside = OtherConnectionsBookChanges(db_.handle());
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->loading) return;
    shared_->loading = true;
    shared_->loadEnded = false;
    shared_->changedInLoad = shared_->changed;
    shared_->loadedVersion = version;
    shared_->loadedOutside = outside;
  }
  if (worker_.joinable()) worker_.join();
  cancel_ = false;
  worker_ = std::thread([this, path = db_.path(), before = BeforeWorkerLoad()] {
    // Its sort helper too: at start-up the first page's reading runs beside it, and the user
    // waits for that first.
    LowerThisThreadsPriority();
    if (before) before();
    sqlite3* reader = nullptr;
    std::unique_ptr<ListCache> cache;
    if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(reader, kBusyTimeoutMs);
      cache = ListCache::Load(reader, &cancel_);
      // The value lists are made here too, so the window only reads them.
      if (cache)
        for (FacetKind kind :
             {FacetKind::Genre, FacetKind::Publisher, FacetKind::Author, FacetKind::Rating})
          cache->SharedFacetValues(kind);
    }
    sqlite3_close_v2(reader);
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->loaded = std::move(cache);
      shared_->loadEnded = true;
    }
    if (!cancel_ && onLoaded_) onLoaded_();
  });
}

bool KeptLists::TakeLoaded() {
  std::unique_ptr<ListCache> loaded;
  std::int64_t version;
  std::optional<long long> outside;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->loadEnded) return false;
    shared_->loadEnded = false;
    shared_->loading = false;
    loaded = std::move(shared_->loaded);
    version = shared_->loadedVersion;
    outside = shared_->loadedOutside;
    if (!loaded) {
      shared_->changedInLoad.clear();
    } else {
      // What this connection changed after the load began, or had not committed when it did:
      // read again over the loaded lists.
      for (std::int64_t id : shared_->changedInLoad) shared_->changed.insert(id);
      shared_->changedInLoad.clear();
    }
  }
  if (worker_.joinable()) worker_.join();
  if (!loaded) {
    // The worker could not read the file: the statements answer from now on, and the lists
    // held are dropped rather than shown stale.
    cache_.reset();
    failed_ = true;
    return true;
  }
  cache_ = std::move(loaded);
  cacheVersion_ = version;
  cacheOutside_ = outside;
  failed_ = false;
  return true;
}

void KeptLists::BeforeChange(const std::vector<std::int64_t>* ids) {
  if (cache_.use_count() > 1 && beforeChange_) beforeChange_(ids);
}

ListCache* KeptLists::Current() {
  if (failed_) {
    // The statements answer; the rows told are of no use.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->changed.clear();
    return nullptr;
  }
  if (!db_.isOpen() || !db_.handle()) return nullptr;
  sqlite3* db = db_.handle();
  if (!cache_) {
    if (loading()) return nullptr;
    // The size by the largest id: one step down the table.
    std::int64_t largest = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT max(id) FROM books;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      largest = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (static_cast<std::size_t>(std::max<std::int64_t>(largest, 0)) > LoadAtOnceLimit()) {
      StartLoad();
      return nullptr;
    }
    const std::int64_t version = FileDataVersion(db_.handle());
    const std::optional<long long> outside = OtherConnectionsBookChanges(db);
    {
      // Read here, the load itself sees every change made so far.
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->changed.clear();
    }
    cache_ = ListCache::Load(db);
    if (!cache_) {
      failed_ = true;
      return nullptr;
    }
    cacheVersion_ = version;
    cacheOutside_ = outside;
    return cache_.get();
  }
  if (ChangedElsewhere()) {
    // Another program changed the books: read whole again on the worker; until then the lists
    // held are what the window has.
    StartLoad();
    return cache_.get();
  }
  // While a reload runs, the lists held still follow this connection's changes; the load keeps
  // them too, to read them again over what it loaded.
  std::vector<std::int64_t> ids;
  // A transaction open (an import's batch): its rows are read now and again once it has
  // ended, as it may yet be undone.
  const bool inTransaction = !sqlite3_get_autocommit(db);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ids.assign(shared_->changed.begin(), shared_->changed.end());
    if (!inTransaction) shared_->changed.clear();
  }
  if (ids.size() > LoadAtOnceLimit() && ids.size() > cache_->size() / 8) {
    StartLoad();
    return cache_.get();
  }
  if (cache_->size() > 0 && ids.empty()) {
    // SQLite empties a table without a trigger at once, telling no row: an empty table here
    // means the lists go too.
    sqlite3_stmt* st = nullptr;
    bool any = true;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM books LIMIT 1;", -1, &st, nullptr) == SQLITE_OK)
      any = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    if (!any) {
      BeforeChange(nullptr);
      cache_->Clear();
    }
  }
  if (!ids.empty()) BeforeChange(&ids);
  if (!cache_->Update(db, ids)) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (std::int64_t id : ids) shared_->changed.insert(id);
    return nullptr;
  }
  return cache_.get();
}

}  // namespace quillery
