// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A free-text subject (an EPUB's first subject) → one of a few genre names, by keyword.
// Pure: no state, callable from any thread.
#include <string>
#include <string_view>

namespace quillery {

// The genre of the first keyword found in the subject, or the subject unchanged.
std::string InferGenre(std::string_view subject);

}  // namespace quillery
