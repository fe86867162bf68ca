// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The calendar day of the user's own time zone.
#include <ctime>
#include <string>

namespace quillery {

// Now, broken down in local time.
std::tm LocalNow();

// Today's local date as "yyyy-MM-dd".
std::string Today();

}  // namespace quillery
