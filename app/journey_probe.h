// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// For the journey tests: with QUILLERY_JOURNEY_STATE naming a file, the app keeps that file up to
// date with what is on screen (its windows, their texts and buttons, the main window's status
// line, pager and cover cells, whether the busy cursor is up), written whole on every change.
// Without it, nothing happens.
namespace quillery {

void StartJourneyProbe();

}  // namespace quillery
