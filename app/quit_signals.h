// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C in the terminal, a closed terminal) end the app
// through the same shutdown as Quit: the catalogue is closed and the status is 0.

namespace quillery {

// Routes the three signals into the event loop; call once the loop's objects exist.
void InstallQuitSignals();

}  // namespace quillery
