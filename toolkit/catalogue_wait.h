// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A write the user started from the window, made while another program may hold the
// catalogue's write lock. The connection's own busy time-out would hold the main thread (and
// the window with it) for twenty seconds; here each try waits only briefly, the event loop
// turns between tries under a busy cursor, and after a few seconds the user is asked whether
// to go on waiting.
#include <functional>

#include "catalog/write_failure.h"

namespace quillery {

inline constexpr const char* kCatalogueInUseQuestion =
    "The catalogue is in use by another program. Try again?";

// How long one try waits for the lock, the pause between tries, and how long the tries go on
// before the question.
inline constexpr int kWriteTryMs = 50;
inline constexpr int kWritePauseMs = 50;
inline constexpr int kWriteAskAfterMs = 3000;

enum class WaitedWrite {
  Done,    // the write succeeded
  Failed,  // it failed for another reason than the lock; SQLite's reason in `failure`
  GaveUp,  // the user answered No; `failure` holds the lock's message
};

// Runs `write` until it succeeds or fails for another reason than a lock. `write` makes one
// whole attempt (undoing its own partial work on failure) and fills its argument with SQLite's
// reason when it fails. While it waits, what the user types or clicks is dropped (it would act
// on a window in the middle of a change) and the app's own events are held and delivered
// afterwards, in order; the windows still repaint and follow the window manager.
WaitedWrite WriteWhenFree(CatalogDatabase& db, const std::function<bool(WriteFailure&)>& write,
                          WriteFailure& failure);

// The same, with each attempt handed to `runAttempt`, which runs it (on a thread of its own,
// while the event loop turns) and returns its result: for a write long enough that the window
// must keep answering while it is made. An attempt that did not run leaves its failure empty.
using AttemptRunner = std::function<bool(const std::function<bool()>& attempt)>;
WaitedWrite WriteWhenFree(CatalogDatabase& db, const std::function<bool(WriteFailure&)>& write,
                          WriteFailure& failure, const AttemptRunner& runAttempt);

}  // namespace quillery
