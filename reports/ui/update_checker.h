// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The update check: the maker's site is asked on a thread of its own so the windows stay live,
// and the answer comes back to the main thread as an internal event.
namespace quillery {

// Menu item 109. One check at a time: a second request while the site has not answered gets
// that answer.
void CheckForUpdates();
// Ends a check in flight (its answer is dropped) and waits for its thread. Whatever the check
// posts to must outlive it, so the shell calls this before it releases its context.
void StopUpdateCheck();
// True from CheckForUpdates until the site has answered (its answer posted) or failed.
bool UpdateCheckInFlight();
// The answers, run for the internal events UpdateAvailable (68557) and UpToDate (68558) that
// CheckForUpdates posts.
void AnnounceNewVersion();
void AnnounceUpToDate();

}  // namespace quillery
