#include "edit/ui/edit_actions.h"

namespace quillery {

// Not built yet: clicks on covers do nothing for now.
void OpenMetadataEditor(std::int64_t) {}
void DeleteBook(std::int64_t) {}

}  // namespace quillery
