// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The event dispatch of the shell: menu items, shortcuts, clicks, window events and the
// internal events, the start-up sequence and the dialogs of the shell itself.
#include <QObject>
#include <QStringList>
#include <cstdint>
#include <string>

class QApplication;

namespace quillery {

struct BookFileCheckResult;

// Menu items and shortcuts run on a later turn of the loop, after the handler that raised
// them has returned (a rebuild may delete the menu or the cell that was clicked).
void QueueMenuItem(int number);
void DispatchMenuItem(int number);
void DispatchShellEvent(int code, std::int64_t type, std::int64_t data);
void QueueQuitConfirmation();
// Yes: Shutdown; No: nothing.
void QuitConfirmation();
void OnMainWindowMinimised();
void OnMainWindowRestored();
// A click on a cover cell carrying the book id (0 for none).
void OnCoverClicked(std::int64_t bookId, bool rightButton);
// One scroll-wheel event with its vertical delta (one notch = 1.0) at the time now (ms).
void WheelStep(double deltaY, std::int64_t now);

// The drop hand-off: stores the paths as the pending batch and posts ImportRequested.
void OnFilesDropped(const QStringList& paths);
// Add Books... (files) and Add Folder...: a dialog, then the chosen paths as a drop. Refused
// with "Import in progress" while a batch runs.
void AddBooksFromDialog(bool folder);
// Books and folders named on a command line (this start's or a later start's, `raise` for the
// latter, which brings the window to the front): imported like a drop, refused with "Import in
// progress" while a batch runs, and an error box when none of them can be a book.
void ImportGivenFiles(const QStringList& files, bool raise);
// "Import in progress", "Please wait until the current import finishes."
void ShowImportInProgress();
// The import starter, for ImportRequested.
void StartPendingImport();
// Whether an import worker is still running.
bool ImportRunning();
// The "Import in progress" box.
void ShowImportInProgress();
// ImportProgress (batch total, files processed) and ImportFinished.
void OnImportProgress(std::int64_t total, std::int64_t done);
void OnImportFinished();
// Stop in the progress window: the batch ends after the file in hand and finishes as a batch
// does (ImportFinished). Returns at once.
void RequestImportStop();
// Stops a running worker after the file in hand and waits for it.
void StopImport();

// Check Book Files...: the check of every recorded book file on a worker, with a progress
// window and a Stop button, then one box with what it found. Refused while an import runs.
void CheckBookFilesFromMenu();
// Whether the check's worker is still running; stopping it waits for it.
bool BookFileCheckRunning();
void StopBookFileCheck();
// The "Check in progress" box.
void ShowCheckInProgress();
// The result box's text.
std::string BookFileCheckReport(const BookFileCheckResult& result);
// Rescan Folders: the usual import of the remembered folders, or a box saying there are none.
void RescanFolders();

// Start-up steps 1 to 10; false when the catalogue could not be opened (its error shown).
bool StartUp(const QStringList& filesToImport = {});
// The damage box for a catalogue found damaged after start-up.
void ReportCatalogueDamage();
// The whole program: StartUp, the event loop, and the exit status (always 0).
int RunApplication(QApplication& app);

// Read or create the preferences; the welcome message; the About box; the two links.
void ReadPreferences();
void ShowWelcome();
void ShowAbout();
void OpenUserGuide();
void OpenDonationPage();

// The box shown at start-up when the catalogue can only be read.
inline constexpr const char* kReadOnlyCatalogTitle = "Open for Reading Only";
inline constexpr const char* kWelcomeMessage = "Welcome to Quillery!";
inline constexpr const char* kWelcomeText =
    "Programs like this take time to write. If you find this program useful, then please "
    "consider supporting my efforts with a $3 USD, one-time donation.\n\rYou can find the link "
    "to my donation page by selecting the\n'Housekeeping > Buy me a Coffee!' menu.\n\rThank "
    "you!\n";
inline constexpr const char* kWelcomeSuppression = "Don't show this message again";
inline constexpr const char* kQuitQuestion = "Are you sure you want quit \nQuillery?\n";

}  // namespace quillery
