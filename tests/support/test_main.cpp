// SPDX-License-Identifier: GPL-3.0-or-later
// Every test program starts here: the user's own catalogue and settings are never touched,
// because HOME and the XDG folders point into a temporary folder for the whole run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  // The programs find the PDF page helper beside themselves; a test program lies elsewhere in
  // the build tree, so it is named here (a test may still take it away).
  setenv("QUILLERY_PDF_HELPER", QUILLERY_BINARY_DIR "/import/quillery-pdf-page", 0);
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillery-home-XXXXXX").string();
  if (mkdtemp(tmpl.data())) {
    setenv("HOME", tmpl.c_str(), 1);
    setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
  }
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}
