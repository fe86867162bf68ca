// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The app's view of the shell: the shared context of toolkit/shell_context.h with the main
// window as the app builds it and the running import.
#include "toolkit/shell_context.h"

namespace quillery {

class CatalogDatabase;
class MainWindow;
struct BrowseState;
struct ImportSession;

// The main window of the shell (null while none is built).
MainWindow* TheMainWindow();
// The running import and its progress window.
ImportSession& Import();
// The grid's state, handed to the grid's entry points (browse/ui/browse_ui.h).
BrowseState& Browse();
// The catalogue connection (null before start-up opens it).
CatalogDatabase* Catalogue();

// Builds a fresh state (tests start each case from one): the shell's context with the Qt
// services, the browse state and the import session, and the app's hooks installed.
void ResetShell();
// Destroys the state with its windows and services; the application object must still exist.
void ReleaseShell();
// Installs the app's hooks (the dispatch of internal events, the window rebuild, the menu
// state, the cover clicks) into the shell's context.
void InstallShellHooks();

}  // namespace quillery
