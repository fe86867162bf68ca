// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Descriptions and language codes as books carry them, turned into what the catalogue stores.
// Pure functions: no state, callable from any thread.
#include <string>
#include <string_view>

namespace quillery {

// An HTML-ish description fragment → plain text with line breaks and bullets.
std::string CleanDescription(std::string_view text);

// A language code such as «en» or « EN » → an English language name such as «English».
std::string LanguageName(std::string_view code);

}  // namespace quillery
