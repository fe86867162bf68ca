#pragma once
// The grid's part of the shell state: the listed books, their covers and the page's cells.
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <vector>

#include "browse/ui/browse_ui.h"
#include "browse/view_queries.h"

namespace quillery {

struct BrowseState {
  std::vector<BookEntry> shownBooks;
  CoverCache covers;
  std::vector<QPointer<QLabel>> cells;
  std::vector<QPointer<QLabel>> typeLabels;
  bool pagerGuard = false;
  // The view parameters that outlive a window build: the remembered type segment and the sort.
  ViewState view;
};

}  // namespace quillery
