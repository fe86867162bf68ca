// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The app's command line: books and folders to add, --db PATH, --help and --version. Read
// before the desktop starts, so the last two work without a display.
#include <QString>
#include <QStringList>

namespace quillery {

struct CommandLine {
  QStringList files;     // as given
  QString databasePath;  // empty: the app's own catalogue
  // Set when the program ends here (help, version, a usage error): the status and the text,
  // for standard output (status 0) or standard error.
  int exitStatus = -1;
  QString output;
};

CommandLine ParseCommandLine(const QStringList& arguments);

}  // namespace quillery
