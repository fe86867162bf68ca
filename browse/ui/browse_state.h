// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The grid's state: the listed books, their covers, the page shown, the search in hand and the
// window's controls that browsing fills. Its owner (the app, for the whole run; a test, for one
// case) hands it to each entry point of browse_ui.h. Main thread only.
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "browse/first_page.h"
#include "browse/kept_lists.h"
#include "browse/search/live_search.h"
#include "browse/shown_books.h"
#include "browse/ui/browse_ui.h"
#include "browse/ui/cover_reader.h"
#include "browse/view_queries.h"

namespace quillery {

// The main window's controls that browsing reads and fills. The window registers each one as
// it creates it; a discarded window leaves them all null.
struct BrowseControls {
  QPointer<QWidget> content;  // the area the cells are placed in
  QPointer<QButtonGroup> typeSelector;
  std::array<QPointer<QComboBox>, 4> valueLists;  // by facet kind
  QPointer<QMenu> sortMenu;
  QPointer<QScrollBar> pager;
  QPointer<QLabel> statusLine;
  QPointer<QLabel> helpText;
};

// The ids of the rows of `books` the catalogue connection changed, told on the thread that
// changed them (the import's among them) and taken by the grid on its own.
struct CoverChanges {
  std::mutex mutex;
  std::vector<std::int64_t> ids;  // under mutex
  bool overflow = false;          // too many to keep: every cover is forgotten
};

struct BrowseState {
  ShownBooks shownBooks;
  CoverCache covers;
  std::vector<QPointer<QLabel>> cells;
  std::vector<QPointer<QLabel>> typeLabels;
  bool pagerGuard = false;
  int pageIndex = 0;
  int viewCount = 0;
  int pageCount = 0;
  std::string sortFragment = kDefaultOrderBy;
  // The view parameters that outlive a window build: the remembered type segment and the sort.
  ViewState view;
  BrowseControls controls;
  // The lists kept between listings, and the version of each value list as last shown, so a
  // picker whose list did not change is left as it is.
  std::unique_ptr<KeptLists> kept;
  std::array<std::uint64_t, 4> facetItemsVersion{};
  // The listing on screen, so the one shown while the lists were loading is made again once
  // they are in; `waiting` while it shows the loading state.
  enum class Listing { None, Catalog, View, Type, Search } listing = Listing::None;
  int listingSegment = 0;
  bool waiting = false;
  // While the first whole reading of a large catalogue runs: the reading of the whole
  // catalogue's first page in the order asked for, shown until the lists are in.
  std::unique_ptr<FirstPageReader> firstPage;
  std::uint64_t firstPageFor = 0;  // the listingSerial of the listing it is for
  int pageAfterFirst = 0;          // a page moved to while only the first is known
  // What `shownBooks` was made from when the kept lists made it (version 0 otherwise): the same
  // listing asked again of unchanged lists keeps it as it is.
  struct ShownFrom {
    std::uint64_t version = 0;
    ViewFilter filter;
    int sort = 0;
  } shownFrom;
  // Counts the lists shown: a search result handed back after another list replaced the one on
  // screen belongs to a search that has ended.
  std::uint64_t listingSerial = 0;
  // The wall-clock time (milliseconds since 1970) at which the last list replaced the shown one.
  std::int64_t listShownAtMs = 0;
  // Counts the books forgotten after a deletion: a list computed before one may still hold it.
  std::uint64_t forgottenSerial = 0;
  // The search worker and what the grid waits for from it (its results come through the event
  // queue). Each worker gets a number, so a result of an ended one still queued is dropped.
  struct LiveSearchWait {
    std::unique_ptr<LiveSearch> worker;
    std::uint64_t workerSerial = 0;
    std::uint64_t wanted = 0;     // the serial of the text whose list is awaited; 0: none
    std::string text;             // that text
    std::uint64_t listing = 0;    // listingSerial when it was handed over
    std::uint64_t forgotten = 0;  // forgottenSerial then
  } live;
  // The covers' worker and what the cache follows. Every change that may touch a cover moves
  // `epoch` on (a book's: `changedAt`; all of them: `clearedAt`); an ask carries the epoch it was
  // made at, so a cover read before a change that arrives after it is dropped.
  struct CoverWait {
    std::unique_ptr<CoverReader> worker;
    std::uint64_t workerSerial = 0;
    std::string failedPath;        // the worker could not read this catalogue: covers are read here
    std::uint64_t connection = 0;  // the serial of the connection the cache follows
    std::shared_ptr<CoverChanges> changes;
    long long dataVersion = -1;
    std::optional<long long> outside;  // other programs' changes to `books`, as counted
    std::uint64_t epoch = 0;
    std::uint64_t clearedAt = 0;
    std::unordered_map<std::int64_t, std::uint64_t> changedAt;
  } coverWait;
  // Lives as long as the state: a call queued for later finds it gone and does nothing.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace quillery
