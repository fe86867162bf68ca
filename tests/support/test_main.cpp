// SPDX-License-Identifier: GPL-3.0-or-later
// Every test program starts here, in a home of its own (TestRunHome).
#include <gtest/gtest.h>

#include <clocale>

#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  const quillery::test::TestRunHome home;
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
