// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/number.h"

#include <charconv>
#include <system_error>

namespace quillery {

std::string Decimal(std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string TwoDecimals(double value) {
  // Room for the longest fixed-point double (about 310 digits before the point).
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return "0.00";
  std::string text(buf, r.ptr);
  if (text == "-0.00") return "0.00";
  if (text == "inf" || text == "-inf" || text == "nan" || text == "-nan") return "0.00";
  return text;
}

}  // namespace quillery
