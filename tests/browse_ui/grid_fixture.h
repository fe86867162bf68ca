// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The UI fixture with the grid: a state of its own and a plain window holding the controls the
// grid fills, listed as a window build lists it. Links the grid's library and the toolkit only.
#include <QMainWindow>
#include <memory>
#include <vector>

#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "tests/support/ui_fixture.h"

namespace quillery::test {

class GridUiTest : public UiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The window with its controls registered into the grid's state, then the saved order listed
  // and the first page drawn. A rebuild the features ask for lists the catalogue again the same
  // way, into the same window.
  void ShowGrid();
  // The shell's connection (null before OpenCatalogue).
  static CatalogDatabase* Db() { return Shell().db(); }
  std::vector<QLabel*> Cells() const { return PageCells(*grid); }
  // Pumps until every cell of the page shows its own cover (they are read on a worker).
  bool WaitForCovers(int maxMs = 20000) const;

  std::unique_ptr<BrowseState> grid;
  QMainWindow* window = nullptr;  // owned by the shell's context
};

}  // namespace quillery::test
