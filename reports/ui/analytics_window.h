// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The analytics window: the catalogue's counts by genre, publisher, author, rating and type,
// one tab each. Main thread only.
namespace quillery {

class CatalogDatabase;

// Menu item 106 and Ctrl+I, over the catalogue connection given (an empty window without one).
// Modal; the app's own events wait until it has closed, and the main window is built anew
// afterwards.
void ShowAnalytics(CatalogDatabase* db);

}  // namespace quillery
