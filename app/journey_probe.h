// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// For the journey tests: with QUILLERY_JOURNEY_STATE naming a file, the app keeps that file up to
// date with what is on screen (its windows, their texts and buttons, the main window's status
// line, pager and cover cells, whether the busy cursor is up), written whole on every change.
// Without it, nothing happens.
//
// It also watches the event loop: a timer due every 10 ms notes how late each of its turns comes,
// which is how long the main thread was busy elsewhere. The file gives the worst lateness since
// the start ("stall": {"maxMs"}) and each lateness of over 15 ms with the wall-clock time
// (milliseconds since 1970) of the turn that ended it ("stall": {"recent": [{"at", "ms"}]}, the
// last 400), so a benchmark can tell the worst stall during each thing it did.
namespace quillery {

void StartJourneyProbe();

}  // namespace quillery
