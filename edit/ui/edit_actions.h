// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a click on a cover does, and the editor's two actions. All run on the main thread and
// reach the catalogue, the main window and the message service through Shell()
// (toolkit/shell_context.h).
#include <cstdint>

namespace quillery {

// Left click on a cover: the metadata editor for the book.
void OpenMetadataEditor(std::int64_t bookId);
// Right click on a cover: deletes the book's entry after a confirmation.
void DeleteBook(std::int64_t bookId);

class CoverView;
class MetadataEditor;
// The editor's values written to its book, waiting while another program holds the catalogue.
// BookGone and NotSaved have shown their message; NotSaved leaves the editor's values to be
// saved again or cancelled.
enum class SaveResult { Saved, BookGone, NotSaved };
SaveResult SaveEditedBook(const MetadataEditor& editor);
// A click on the editor's cover: a new thumbnail from an image file, stored at once.
void ReplaceCover(CoverView* view);

}  // namespace quillery
