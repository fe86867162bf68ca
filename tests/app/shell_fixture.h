// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fresh running app for each test: the shell's context of the UI fixture with the app's own
// parts and hooks (the main window, the dispatch, the import). For the tests that drive the app
// itself; a feature's window half is tested on the UI fixture alone (tests/support/ui_fixture.h).
#include "app/shell_state.h"
#include "browse/ui/browse_state.h"
#include "tests/support/ui_fixture.h"

namespace quillery::test {

class ShellTest : public UiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // StartUp with the fixture's services; true when the catalogue opened.
  bool Start();
  // Pumps until every cell of the page shows its own cover (they are read on a worker).
  bool WaitForCovers(int maxMs = 20000);
};

}  // namespace quillery::test
