// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Housekeeping's Check Book Files... and Rescan Folders.
#include <string>

namespace quillery {

struct BookFileCheckResult;

// The result box's text.
std::string BookFileCheckReport(const BookFileCheckResult& result);
// Whether the check's worker is still running; stopping it waits for it.
bool BookFileCheckRunning();
void StopBookFileCheck();
// The "Check in progress" box.
void ShowCheckInProgress();
// Check Book Files...: the check of every recorded book file on a worker, with a progress
// window and a Stop button, then one box with what it found. Refused while an import runs.
void CheckBookFilesFromMenu();
// Rescan Folders: the usual import of the remembered folders, or a box saying there are none.
void RescanFolders();

}  // namespace quillery
