// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The app's view of the shell: the shared context of toolkit/shell_context.h with the main
// window as the app builds it, the running import, and the numbers of the menu items.
#include <cstdint>

#include "toolkit/shell_context.h"

namespace quillery {

class MainWindow;
struct ImportSession;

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
inline constexpr int kShortcutFind = 851;     // Ctrl+G, taken and ignored
inline constexpr int kShortcutAnalytics = 852;
inline constexpr int kShortcutUp = 853;
inline constexpr int kShortcutDown = 854;
inline constexpr int kShortcutFirst = 855;
inline constexpr int kShortcutLast = 856;

// The main window of the shell (null while none is built).
MainWindow* TheMainWindow();
// The running import and its progress window.
ImportSession& Import();

// Builds a fresh state (tests start each case from one): the shell's context with the Qt
// services, the browse state and the import session, and the app's hooks installed.
void ResetShell();
// Destroys the state with its windows and services; the application object must still exist.
void ReleaseShell();
// Installs the app's hooks (the dispatch of internal events, the window rebuild, the menu
// state, the cover clicks) into the shell's context.
void InstallShellHooks();


// The shell's operations that other parts call.
// Builds the main window at the stored geometry, loads the catalogue, applies the saved sort
// order, posts PagerRefresh and accepts file drops again. A main window still open is closed.
void BuildMainWindow();
// Tears the main window down and builds it again; a nested call does nothing.
void RebuildMainWindow();
// Frees the decoded covers of the cache.
void ReleaseCoverCache();
// Frees every decoded cover and lets SQLite give back its cache memory.
void ReleaseAllCoverImages();
// Stops a running import between two files, closes the catalogue and ends the event loop
// with status 0.
void Shutdown();
// Page moves; each one that changes the page draws it and brings the pager in line.
void NextPage();
void PreviousPage();
void FirstPage();
void LastPage();
// Enables the five catalogue menu items while the view holds books.
void UpdateCatalogMenuItems();

}  // namespace quillery
