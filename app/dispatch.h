// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The event dispatch of the shell: menu items, shortcuts, clicks, window events and the
// internal events, the page moves, the cover memory and the shutdown.
#include <cstdint>

namespace quillery {

// Menu items and shortcuts, as the dispatch numbers them.
inline constexpr int kItemAboutBox = 0;
inline constexpr int kItemAbout = -3;
inline constexpr int kItemQuit = -4;
inline constexpr int kItemUserGuide = 102;
inline constexpr int kItemExportCsv = 103;
inline constexpr int kItemExportJson = 104;
inline constexpr int kItemBackup = 105;
inline constexpr int kItemAnalytics = 106;
inline constexpr int kItemDonate = 107;
inline constexpr int kItemClearCatalog = 108;
inline constexpr int kItemCheckUpdates = 109;
inline constexpr int kItemPreferences = 110;  // shown, does nothing
inline constexpr int kItemAddBooks = 120;
inline constexpr int kItemAddFolder = 121;
inline constexpr int kItemCheckBookFiles = 122;
inline constexpr int kItemRescanFolders = 123;
inline constexpr int kShortcutFind = 851;  // Ctrl+G, taken and ignored
inline constexpr int kShortcutAnalytics = 852;
inline constexpr int kShortcutUp = 853;
inline constexpr int kShortcutDown = 854;
inline constexpr int kShortcutFirst = 855;
inline constexpr int kShortcutLast = 856;

inline constexpr const char* kQuitQuestion = "Are you sure you want quit \nQuillery?\n";

// Menu items and shortcuts run on a later turn of the loop, after the handler that raised
// them has returned (a rebuild may delete the menu or the cell that was clicked).
void QueueMenuItem(int number);
void DispatchMenuItem(int number);
void DispatchShellEvent(int code, std::int64_t type, std::int64_t data);
// Enables the five catalogue menu items while the view holds books.
void UpdateCatalogMenuItems();
void QueueQuitConfirmation();
// Yes: Shutdown; No: nothing.
void QuitConfirmation();
void OnMainWindowMinimised();
void OnMainWindowRestored();
// A click on a cover cell carrying the book id (0 for none).
void OnCoverClicked(std::int64_t bookId, bool rightButton);
// Page moves; each one that changes the page draws it and brings the pager in line.
void NextPage();
void PreviousPage();
void FirstPage();
void LastPage();
// One scroll-wheel event with its vertical delta (one notch = 1.0) at the time now (ms).
void WheelStep(double deltaY, std::int64_t now);
// Frees the decoded covers of the cache.
void ReleaseCoverCache();
// Frees every decoded cover and lets SQLite give back its cache memory.
void ReleaseAllCoverImages();
// Stops a running import between two files, closes the catalogue and ends the event loop
// with status 0.
void Shutdown();

}  // namespace quillery
