// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window's half of browsing: the listings behind the selectors, value lists, Sort menu
// and search field, and the cover grid with its cache and pager. Main thread only.
#include <QImage>
#include <QString>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "browse/view_queries.h"

class QLabel;

namespace quillery {

class CatalogDatabase;
class PreferencesStore;
struct BrowseState;

// Decoded cover cells, 120 x 180, keyed by book id. Bounded: covers are decoded when a page
// needs them and the least recently shown go first, so memory does not grow with the
// catalogue.
class CoverCache {
 public:
  explicit CoverCache(std::size_t capacity = 300) : capacity_(capacity) {}
  // The cell of the book, or null when not held; a hit counts as a use.
  const QImage* Find(std::int64_t id);
  // Whether the book's cell is held; not a use.
  bool Contains(std::int64_t id) const { return map_.count(id) != 0; }
  void Insert(std::int64_t id, QImage cell);
  void Remove(std::int64_t id);
  void Clear();
  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  void setCapacity(std::size_t capacity);

 private:
  struct Slot {
    QImage cell;
    std::list<std::int64_t>::iterator use;
  };
  void Trim();
  std::size_t capacity_;
  std::list<std::int64_t> uses_;  // most recent first
  std::unordered_map<std::int64_t, Slot> map_;
};

inline constexpr int kCellWidth = 120;
inline constexpr int kCellHeight = 180;
inline constexpr const char* kNoItemsFound = "No items found";
// The status line while the catalogue is read on a worker for the first time.
inline constexpr const char* kLoadingText = "Loading the catalogue\xE2\x80\xA6";

// Column 6 thumbnail text → image; a null image when empty, short, not Base64 or not an image.
QImage DecodeThumbnail(const std::string& text);
// The 120 x 180 cell for a decoded source (fitted, centred on light grey), or the placeholder
// "No Cover Found!" for a null source.
QImage MakeCoverCell(const QImage& source);
const QImage& PlaceholderCover();
// The tooltip of a cover: 140 characters of the title ("..." when longer), then "\nby " and
// the author unless the type is exactly "cbz".
QString CoverTooltip(const std::string& title, const std::string& author, const std::string& type);
// Each entry point below works on the grid's state and the catalogue connection its caller
// hands it (null, or closed, when there is none: the lists are then empty and the covers blank).

// The cell of one book: from the cache, else fetched from the catalogue and decoded, on the
// calling thread.
QImage CoverFor(BrowseState& grid, CatalogDatabase* db, std::int64_t id);
// A page's covers are read on the covers' worker (cover_reader.h): the page is drawn at once,
// each cover not held yet shown as a plain light cell, and each is set on its cell as it comes.
// Whether the cell shows its book's cover (or the placeholder of a book without one), and not
// the plain cell of a cover on its way.
bool CoverArrived(const QLabel* cell);
// Forgets every cover (the window minimised or rebuilt, the catalogue emptied): none read
// before is kept or shown from now on.
void ForgetCovers(BrowseState& grid);
// Ends the covers' worker with its connection (before the catalogue closes, or when the grid's
// state goes).
void StopCoverReader(BrowseState& grid);

// Every book, in the current sort order, into the list the grid pages through.
void LoadCatalog(BrowseState& grid, CatalogDatabase* db);
// Draws the current page (nothing while a drop is pending or the window is rebuilt).
void ShowPage(BrowseState& grid, CatalogDatabase* db);
// Brings the pager in line with the list and the current page.
void SyncPager(BrowseState& grid);
// The pager moved by the user.
void OnPagerMoved(BrowseState& grid, CatalogDatabase* db, int position);

// Whether the lists are being read on a worker (the grid shows the loading state, or what it had,
// until they are in).
bool ListsLoading(const BrowseState& grid);
// Drops the kept lists: the next listing reads the catalogue whole again.
void ForgetKeptLists(BrowseState& grid);

// The listings.
void ShowType(BrowseState& grid, CatalogDatabase* db, int segment);
void ShowFacet(BrowseState& grid, int segment);
void FillFacetLists(BrowseState& grid, CatalogDatabase* db);
void ApplyView(BrowseState& grid, CatalogDatabase* db);
// The order chosen, remembered in the preferences ("Sort"), and the view listed in it.
void ChooseSort(BrowseState& grid, CatalogDatabase* db, PreferencesStore& preferences, int number);
void RestoreSort(BrowseState& grid, CatalogDatabase* db, PreferencesStore& preferences);
// The search on the calling thread, its list shown before it returns.
void RunSearch(BrowseState& grid, CatalogDatabase* db, const QString& text);
// The search field's handler: the text goes to the search worker (live_search.h) and the window
// goes on answering; the list for the newest text replaces the shown one when it comes, unless
// another listing replaced the shown one meanwhile (the search then ended). An empty text lists
// the whole catalogue at once. Without a worker (the catalogue cannot be opened a second time)
// it searches as RunSearch does.
void RunSearchLive(BrowseState& grid, CatalogDatabase* db, const QString& text);
// The wall-clock time (milliseconds since 1970) at which the last list replaced the shown one.
std::int64_t ListShownAtMs(const BrowseState& grid);
// Whether a text handed to the worker has not been shown yet.
bool SearchPending(const BrowseState& grid);
// Cancels any search in hand and ends the worker with its connection (before the catalogue
// closes, or when the grid's state goes).
void StopLiveSearch(BrowseState& grid);

// Forgets one book (after it was deleted): its entry and its cached cover.
void ForgetBook(BrowseState& grid, std::int64_t id);
// Removes the cover cells and type labels of the page shown.
void RemovePageCells(BrowseState& grid);
// The cover cells on the page shown, left to right, top to bottom.
std::vector<QLabel*> PageCells(const BrowseState& grid);

}  // namespace quillery
