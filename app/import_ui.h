// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The import as the window runs it: drops and the Add dialogs, the start of a batch, its
// progress window and its end.
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillery {

struct PassedOver;

// The drop hand-off: stores the paths as the pending batch and posts ImportRequested.
void OnFilesDropped(const QStringList& paths);
// The box after a batch that left files out of the catalogue: each named with its reason, at
// most `listed` of them, then how many more.
std::string NotStoredText(const std::vector<PassedOver>& files, std::int64_t count,
                          std::size_t listed = 20);
// The box after a rescan of the remembered folders that stored nothing and left nothing out:
// `alreadyHeld` book files there, every one already in the catalogue.
std::string NothingNewText(std::int64_t alreadyHeld);
// Whether an import worker is still running.
bool ImportRunning();
// "Import in progress", "Please wait until the current import finishes."
void ShowImportInProgress();
// Add Books... (files) and Add Folder...: a dialog, then the chosen paths as a drop. Refused
// with "Import in progress" while a batch runs.
void AddBooksFromDialog(bool folder);
// The import starter, for ImportRequested.
void StartPendingImport();
// ImportProgress (batch total, files processed) and ImportFinished.
void OnImportProgress(std::int64_t total, std::int64_t done);
void OnImportFinished();
// Stop in the progress window: the batch ends after the file in hand and finishes as a batch
// does (ImportFinished). Returns at once.
void RequestImportStop();
// Stops a running worker after the file in hand and waits for it.
void StopImport();

}  // namespace quillery
