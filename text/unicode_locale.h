// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Unicode case and class tables whatever the user's locale.
#include <locale.h>

namespace quillery {

// The C.UTF-8 locale, loaded once and only read afterwards; (locale_t)0 when the system lacks it.
locale_t UnicodeCtypeLocale();

}  // namespace quillery
