#pragma once
// The grid's part of the shell state: the listed books, their covers and the page's cells.
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <vector>

#include "browse/ui/browse_ui.h"


namespace quillery {

struct BrowseState {
  std::vector<std::int64_t> shownIds;  // stand-in until the listings land
  CoverCache covers;
  std::vector<QPointer<QLabel>> cells;
  std::vector<QPointer<QLabel>> typeLabels;
  bool pagerGuard = false;
  int sortOrder = 1;
};

}  // namespace quillery
