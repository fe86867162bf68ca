// SPDX-License-Identifier: GPL-3.0-or-later
// Test programs with widgets start here: as the plain test main, with a QApplication on the
// offscreen platform unless another one is asked for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <clocale>

#include "tests/support/test_support.h"

namespace {

// The offscreen platform says so each time a window is raised; that is not news.
QtMessageHandler gDefaultHandler = nullptr;

void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith("This plugin does not support")) return;
  if (gDefaultHandler) gDefaultHandler(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
  const quillery::test::TestRunHome home;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  gDefaultHandler = qInstallMessageHandler(QuietHandler);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
