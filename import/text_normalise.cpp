#include "import/text_normalise.h"

namespace quillery {

std::string CleanDescription(std::string_view text) { return std::string(text); }

std::string LanguageName(std::string_view code) { return std::string(code); }

}  // namespace quillery
