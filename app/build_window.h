// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Building the main window and building it again.

namespace quillery {

// Builds the main window at the stored geometry, loads the catalogue, applies the saved sort
// order, posts PagerRefresh and accepts file drops again. A main window still open is closed.
void BuildMainWindow();
// Tears the main window down and builds it again; a nested call does nothing.
void RebuildMainWindow();

}  // namespace quillery
