// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Paging arithmetic of the cover grid, fifteen covers to a page, and the texts and positions
// that follow from it. Pure, so the window and the tests compute pages the same way.
#include <string>

namespace quillery {

inline constexpr int kCoversPerPage = 15;
inline constexpr int kGridColumns = 5;

// Pages for n listed books: (n + 14) / 15, and 1 for an empty list.
int PageCount(int items);

// The page actually drawn for a requested page: the last page when beyond it, 0 when negative.
int ClampPage(int page, int items);

// The pager (a vertical scroll bar) for a list: a single disabled position up to 15 books,
// otherwise one position per page with the current (clamped) page selected.
struct PagerState {
  int minimum = 0;
  int maximum = 0;
  int pageStep = 1;
  int position = 0;
  bool enabled = false;
  bool operator==(const PagerState&) const = default;
};
PagerState PagerFor(int items, int currentPage);

// The indexes [first, end) of the list entries shown on a (clamped) page.
struct PageSlice {
  int first = 0;
  int end = 0;
};
PageSlice SliceForPage(int items, int page);

// "16 item(s) found • Viewing page 1 / 2" (page counted from 0), or "No items found".
std::string StatusLineText(int items, int page);

// The page moves of the arrow keys, the wheel and their shifted forms: the page to show after
// the move; when it equals the current page nothing is redrawn.
int NextPageTarget(int page, int pageCount);
int PreviousPageTarget(int page, int pageCount);
int FirstPageTarget(int page, int pageCount);
int LastPageTarget(int page, int pageCount);

// Where cell i (0 to 14) of a page goes, from the top-left of the window's content.
struct CellRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CellRect&) const = default;
};
CellRect CoverCellRect(int cell);  // 120 x 180
CellRect TypeLabelRect(int cell);  // 60 x 20, under the cover
// Whether cell i still fits a window whose content is this wide (cells that do not, and every
// cell after them, are left off the page).
bool CellFits(int cell, int contentWidth);

}  // namespace quillery
