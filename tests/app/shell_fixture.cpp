// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/app/shell_fixture.h"

#include <QLabel>

#include "app/import_ui.h"
#include "app/startup.h"

namespace quillery::test {

// Gives each test a reset shell with its services installed, and at the end stops the import and
// pumps before the shell and then its directory go, so nothing still works on them.
void ShellTest::SetUp() {
  ResetShell();
  InstallServices();
}

void ShellTest::TearDown() {
  StopImport();
  Pump(200);
  ResetShell();
  dir.reset();
}

bool ShellTest::Start() {
  bool ok = StartUp();
  Pump();
  return ok;
}

bool ShellTest::WaitForCovers(int maxMs) {
  return PumpUntil(
      [] {
        for (QLabel* cell : PageCells(Browse()))
          if (!CoverArrived(cell)) return false;
        return true;
      },
      maxMs);
}

}  // namespace quillery::test
