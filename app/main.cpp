// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/shell_state.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // With TZ unset, glibc looks at the time-zone file again on every mktime, and libarchive
  // calls mktime for each archive entry of an import; naming the same file once keeps the same
  // local time without the repeated reads.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  // --help, --version and a mistyped option are answered before the desktop is reached, so
  // they work without a display.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (const quillery::CommandLine line =
          quillery::ParseCommandLine(QStringList{"quillery"} + arguments);
      line.exitStatus >= 0) {
    std::fputs(line.output.toLocal8Bit().constData(), line.exitStatus == 0 ? stdout : stderr);
    return line.exitStatus;
  }
  QApplication app(argc, argv);
  const int status = quillery::RunApplication(app);
  // The shell's windows and objects go while the application object still exists; left to
  // the end of the process, they would be destroyed after it.
  quillery::ReleaseShell();
  return status;
}
