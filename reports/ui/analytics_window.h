// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The analytics window: the catalogue's counts by genre, publisher, author, rating and type,
// one tab each. Main thread only.
namespace quillery {

// Menu item 106 and Ctrl+I. Modal; the app's own events wait until it has closed, and the main
// window is built anew afterwards.
void ShowAnalytics();

}  // namespace quillery
