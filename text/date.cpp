// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/date.h"

#include <cstdio>

namespace quillery {

// Reads the clock and formats the local calendar day.
std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string Today() {
  const std::tm local = LocalNow();
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, so 101 and 0 print as "2001-01".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

}  // namespace quillery
