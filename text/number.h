// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Numbers as the catalogue's SQL and exports write them: "." as the point and no grouping,
// whatever the user's locale.
#include <cstdint>
#include <string>

namespace quillery {

std::string Decimal(std::int64_t value);

// The nearest number with exactly two decimals: 12.5 -> "12.50", 7.999 -> "8.00". A value that
// rounds to zero is "0.00", never "-0.00": a minus zero is no amount anyone means, and written
// into SQL it would store a zero another program shows signed. Not-a-number and infinite
// values give "0.00".
std::string TwoDecimals(double value);

}  // namespace quillery
