// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The start-up sequence, the books named on a command line, the whole program's run, and the
// dialogs of the shell itself.
#include <QStringList>

class QApplication;

namespace quillery {

// The box shown at start-up when the catalogue can only be read.
inline constexpr const char* kReadOnlyCatalogTitle = "Open for Reading Only";
inline constexpr const char* kWelcomeMessage = "Welcome to Quillery!";
inline constexpr const char* kWelcomeText =
    "Programs like this take time to write. If you find this program useful, then please "
    "consider supporting my efforts with a $3 USD, one-time donation.\n\rYou can find the link "
    "to my donation page by selecting the\n'Housekeeping > Buy me a Coffee!' menu.\n\rThank "
    "you!\n";
inline constexpr const char* kWelcomeSuppression = "Don't show this message again";

// The damage box for a catalogue found damaged after start-up.
void ReportCatalogueDamage();
// Start-up steps 1 to 10; false when the catalogue could not be opened (its error shown).
bool StartUp(const QStringList& filesToImport = {});
// Books and folders named on a command line (this start's or a later start's, `raise` for the
// latter, which brings the window to the front): imported like a drop, refused with "Import in
// progress" while a batch runs, and an error box when none of them can be a book.
void ImportGivenFiles(const QStringList& files, bool raise);
// The whole program: StartUp, the event loop, and the exit status (always 0).
int RunApplication(QApplication& app);

// Read or create the preferences; the welcome message; the About box; the two links.
void ReadPreferences();
void ShowWelcome();
void ShowAbout();
void OpenUserGuide();
void OpenDonationPage();

}  // namespace quillery
