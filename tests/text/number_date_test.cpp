// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers and dates as the SQL and the exports write them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "text/date.h"
#include "text/number.h"

namespace quillery {
namespace {

TEST(Number, TwoDecimalsIsTheNearestAndNeverMinusZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.00"},
      {3, "3.00"},
      {12.5, "12.50"},
      {3.14159, "3.14"},
      {7.999, "8.00"},
      {7.005, "7.00"},  // 7.005 is stored just below the half
      {-4.256, "-4.26"},
      {-0.0, "0.00"},
      {-0.001, "0.00"},
      {-0.005, "-0.01"},
      {1e21, "1000000000000000000000.00"},
      {inf, "0.00"},
      {-inf, "0.00"},
      {std::nan(""), "0.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(TwoDecimals(c.value), c.text) << c.value;

  EXPECT_EQ(Decimal(0), "0");
  EXPECT_EQ(Decimal(4294967297), "4294967297");
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// The local day, checked against UTC moved by the zone's offset by hand.
TEST(Date, TodayIsTheLocalDay) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* tz;
    long offsetSeconds;  // east of UTC
  };
  const Case cases[] = {{"UTC0", 0}, {"XXX-14", 14 * 3600}, {"XXX+12", -12 * 3600}};
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string expected, today;
    // Should the day change between the two readings, read again.
    for (int attempt = 0; attempt < 2 && (today.empty() || today != expected); ++attempt) {
      const std::time_t shifted = std::time(nullptr) + c.offsetSeconds;
      std::tm utc{};
      gmtime_r(&shifted, &utc);
      char text[16];
      std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
      expected = text;
      today = Today();
    }
    EXPECT_EQ(today, expected) << c.tz;
  }
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace quillery
