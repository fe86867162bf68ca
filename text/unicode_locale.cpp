// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/unicode_locale.h"

namespace quillery {

locale_t UnicodeCtypeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace quillery
