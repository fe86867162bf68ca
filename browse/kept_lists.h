// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window's lists kept between listings: every book's listed fields, the six sort orders and
// the genre, author, publisher and rating value lists. They are read and sorted whole once; after
// that only the books that changed are read again, each moved to its place in every kept order
// and counted in or out of the value lists, so a listing after a save, a deletion or an import
// costs a walk of the kept order instead of a read and a sort of the whole catalogue.
//
// A list answered here is the one the statements of view_queries.h give, ties included: the
// orders are SQLite's NOCASE rule with equal keys in id order (where the statement leaves the
// order of equal keys to the plan, as for one author's books, which SQLite may find through any
// of three indexes on the author, id order is the one given), the value lists are made
// distinct byte for byte and sorted without case, equal spellings in the order the statement's
// scan meets them (byte order for genres and authors, the first book's id for publishers). A
// key stored as a number or a blob (written by another program) is not compared here: the
// listing that depends on it goes back to the statement. None of this touches Qt.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "browse/view_queries.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillery {

class CatalogDatabase;

// Every book's listed fields with the kept orders and value lists.
class ListCache {
 public:
  ListCache();
  ~ListCache();
  ListCache(const ListCache&) = delete;
  ListCache& operator=(const ListCache&) = delete;

  // Reads every book through the connection (any thread, any connection to the catalogue) and
  // sorts the orders; nothing when the reading fails or `cancel` is raised meanwhile.
  static std::unique_ptr<ListCache> Load(sqlite3* db, const std::atomic<bool>* cancel = nullptr);
  // Reads the books of these ids again: a changed one moves to its place in every order and
  // value list, a gone one leaves them, a new one comes in. False, and nothing changed, when a
  // row cannot be read.
  bool Update(sqlite3* db, const std::vector<std::int64_t>& ids);
  // Forgets every book (the catalogue was emptied).
  void Clear();

  std::size_t size() const { return live_; }
  // The view's books in sort order 1 to 6; nothing when the statement must answer.
  std::optional<std::vector<ListedBook>> List(const ViewFilter& filter, int sortNumber) const;
  // The same into `out`, whose texts' storage is used again (a list replacing the last one
  // then allocates little); false, and `out` left as it was, when the statement must answer.
  bool ListInto(const ViewFilter& filter, int sortNumber, std::vector<ListedBook>& out) const;
  // The same list as the places of its books in these lists, read with EntryAt; the places stay
  // good as long as the lists are not changed (Update, Clear).
  bool ListSlots(const ViewFilter& filter, int sortNumber, std::vector<std::uint32_t>& out) const;
  void EntryAt(std::uint32_t slot, ListedBook& out) const;
  std::int64_t IdAt(std::uint32_t slot) const;
  std::optional<std::uint32_t> SlotOf(std::int64_t id) const;
  // From how many books of the order a filtered listing is made by KeptLists::SortThreads()
  // threads.
  static std::size_t& ParallelListFrom();
  // One value list, "All" first; nothing when the statement must answer.
  std::optional<std::vector<std::string>> FacetValues(FacetKind kind) const;
  // The same list made once per version of it and shared, never changed after: a picker reads
  // it in place, and a reader keeps it while the lists move on. Null when the statement must
  // answer. Made on the thread that owns the lists (the worker that loaded them makes all four
  // before handing them over).
  using SharedValues = std::shared_ptr<const std::vector<std::string>>;
  SharedValues SharedFacetValues(FacetKind kind) const;
  // Moves on whenever a book came in, left or changed; never the same for two caches of a run.
  std::uint64_t version() const { return version_; }
  // Moves on whenever the value list of that kind may have changed.
  std::uint64_t facetVersion(FacetKind kind) const { return facetVersion_[static_cast<int>(kind)]; }

 private:
  struct Pool;
  struct Row;
  struct Fresh;
  static bool ReadRow(::sqlite3_stmt* statement, Fresh& out);
  void Apply(std::vector<Fresh>& fresh, const std::vector<std::int64_t>& gone, bool initial);
  std::optional<std::string_view> Key(std::uint32_t slot, int column) const;
  bool OrderLess(int column, bool descending, std::uint32_t a, std::uint32_t b) const;
  bool ValueLess(int list, std::uint32_t a, std::uint32_t b) const;

  std::vector<Row> rows_;
  std::vector<std::uint32_t> freeSlots_;
  std::unordered_map<std::int64_t, std::uint32_t> slotOf_;
  std::size_t live_ = 0;
  std::unique_ptr<std::array<Pool, 7>> pools_;        // by column; the title's stays empty
  std::array<std::size_t, 7> nonText_{};              // keys stored as numbers or blobs, by column
  std::size_t ratingsOff_ = 0;                        // ratings not an integer in the int range
  std::map<long long, std::size_t> ratings_;          // integer rating -> books
  std::array<std::vector<std::uint32_t>, 6> orders_;  // slots, by sort number - 1
  std::array<std::vector<std::uint32_t>, 3> values_;  // value ids: genre, author, publisher
  std::array<std::uint64_t, 4> facetVersion_{};
  mutable std::array<SharedValues, 4> facetShared_;  // as last made, by kind
  mutable std::array<std::uint64_t, 4> facetSharedVersion_{};
  std::uint64_t version_;
};

// The kept lists of one open catalogue: brought up to date on each use by the rows this
// connection changed since (told by the connection's change listener), and read again whole on
// a worker of its own connection when another program changed `books`, when the changes are
// too many to read one by one, or on the first use at a size that takes longer to read. Another
// connection's commit that leaves `books` alone (the search data's upkeep) reads nothing: the
// file's count of other programs' changes to `books` tells it apart.
class KeptLists {
 public:
  // `loaded` is called on the worker's thread when a load there has ended; the caller moves to
  // its own thread and calls TakeLoaded.
  KeptLists(CatalogDatabase& db, std::function<void()> loaded);
  ~KeptLists();
  KeptLists(const KeptLists&) = delete;
  KeptLists& operator=(const KeptLists&) = delete;

  // The lists as they stand, on the connection's owning thread. Null while the first load runs
  // on a worker (loading() then says so) or when the lists cannot be kept (the statements
  // answer). While a reload runs the lists held until then are answered.
  ListCache* Current();
  // Installs what the worker loaded; true when the lists changed.
  bool TakeLoaded();
  bool loading() const;
  bool Serves(const CatalogDatabase& db) const;
  // The lists Current() answers, held: lists replaced by a reload stay whole while held.
  std::shared_ptr<const ListCache> Held() const { return cache_; }
  // Called before the lists held elsewhere (Held) are changed in place, with the ids of the
  // books about to change (null: every book, as when the lists are emptied), so the holder can
  // take what it needs of them first.
  using BeforeChangeCall = std::function<void(const std::vector<std::int64_t>* ids)>;
  void SetBeforeChange(BeforeChangeCall beforeChange) { beforeChange_ = std::move(beforeChange); }

  // Catalogues up to this many books (by their largest id) are read at once on the calling
  // thread; larger ones on a worker. Tests lower it.
  static std::size_t& LoadAtOnceLimit();
  // Run on the worker before it reads (tests hold the load there to see the window meanwhile).
  static std::function<void()>& BeforeWorkerLoad();
  // How many threads sort the orders of a whole reading (the app sets the CPUs it may use).
  static int& SortThreads();

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_set<std::int64_t> changed;        // since the last update
    std::unordered_set<std::int64_t> changedInLoad;  // since the running load began
    bool loading = false;
    bool loadEnded = false;
    std::unique_ptr<ListCache> loaded;
    std::int64_t loadedVersion = 0;
    std::optional<long long> loadedOutside;
  };
  void StartLoad();
  // Whether another connection changed `books` since the lists were read: PRAGMA data_version
  // first, then, only when it moved, the count of other programs' changes.
  bool ChangedElsewhere();

  CatalogDatabase& db_;
  std::uint64_t serial_;
  std::function<void()> onLoaded_;
  std::shared_ptr<Shared> shared_;
  void BeforeChange(const std::vector<std::int64_t>* ids);
  std::shared_ptr<ListCache> cache_;
  BeforeChangeCall beforeChange_;
  std::int64_t cacheVersion_ = 0;
  std::optional<long long> cacheOutside_;  // nothing when the changes are not counted
  bool failed_ = false;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace quillery
