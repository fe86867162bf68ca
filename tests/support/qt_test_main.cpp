// SPDX-License-Identifier: GPL-3.0-or-later
// Test programs with widgets start here: as the plain test main, with a QApplication on the
// offscreen platform unless another one is asked for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <clocale>
#include <filesystem>
#include <string>

namespace {

// The offscreen platform says so each time a window is raised; that is not news.
QtMessageHandler gDefaultHandler = nullptr;

void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith("This plugin does not support")) return;
  if (gDefaultHandler) gDefaultHandler(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
  // The programs find the PDF page helper beside themselves; a test program lies elsewhere in
  // the build tree, so it is named here (a test may still take it away).
  setenv("QUILLERY_PDF_HELPER", QUILLERY_BINARY_DIR "/import/quillery-pdf-page", 0);
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillery-home-XXXXXX").string();
  if (mkdtemp(tmpl.data())) {
    setenv("HOME", tmpl.c_str(), 1);
    setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  gDefaultHandler = qInstallMessageHandler(QuietHandler);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}
