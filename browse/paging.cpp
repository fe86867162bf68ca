// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/paging.h"

#include <algorithm>

namespace quillery {

// Turns a book count and a requested page into page numbers, list slices, pager state and cell
// rectangles, holding no state. The count is never below 1, so the last page, count minus one, is
// always a valid index for the clamping that the pager and slices rely on.
int PageCount(int items) { return items <= 0 ? 1 : (items + kCoversPerPage - 1) / kCoversPerPage; }

int ClampPage(int page, int items) {
  const int pages = PageCount(items);
  if (page >= pages) page = pages - 1;
  if (page < 0) page = 0;
  return page;
}

PagerState PagerFor(int items, int currentPage) {
  PagerState pager;
  if (items < kCoversPerPage + 1) return pager;
  pager.maximum = PageCount(items) - 1;
  pager.position = ClampPage(currentPage, items);
  pager.enabled = true;
  return pager;
}

PageSlice SliceForPage(int items, int page) {
  if (items <= 0) return {};
  const int first = ClampPage(page, items) * kCoversPerPage;
  // With 16 items, page 1 gives {15, 16}; page 7 is clamped to the same slice.
  return {first, std::min(items, first + kCoversPerPage)};
}

std::string StatusLineText(int items, int page) {
  if (items <= 0) return "No items found";
  return std::to_string(items) + " item(s) found \xE2\x80\xA2 Viewing page " +
         std::to_string(page + 1) + " / " + std::to_string(PageCount(items));
}

int NextPageTarget(int page, int pageCount) {
  if (pageCount <= 0) return page;
  return page + 1 < pageCount ? page + 1 : pageCount - 1;
}

int PreviousPageTarget(int page, int pageCount) {
  if (pageCount <= 0) return page;
  if (page <= 0) return 0;
  // The min brings a page past the end back to the last one: page 9 of 3 gives 2.
  return std::min(pageCount, page) - 1;
}

int FirstPageTarget(int page, int pageCount) { return pageCount > 0 ? 0 : page; }

int LastPageTarget(int page, int pageCount) { return pageCount > 0 ? pageCount - 1 : page; }

CellRect CoverCellRect(int cell) {
  const int col = cell % kGridColumns;
  const int row = cell / kGridColumns;
  return {152 * col + 32, 216 * row + 106, 120, 180};
}

CellRect TypeLabelRect(int cell) {
  const int col = cell % kGridColumns;
  const int row = cell / kGridColumns;
  // Centred under the cover, 4 below its bottom edge.
  return {152 * col + 62, 216 * row + 290, 60, 20};
}

bool CellFits(int cell, int contentWidth) {
  // Depends on the column alone: cell 4 needs a width of at least 780.
  return 152 * (cell % kGridColumns) + 152 <= contentWidth - 20;
}

}  // namespace quillery
