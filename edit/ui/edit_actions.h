// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a click on a cover does, and the editor's two actions. All run on the main thread, on
// the grid and the catalogue connection their callers hand them (null when there is none); the
// main window, the boxes and dialogs come from the shell's context (toolkit/shell_context.h).
#include <cstdint>

namespace quillery {

class CatalogDatabase;
class CoverView;
class MetadataEditor;
struct BrowseState;

// Left click on a cover: the metadata editor for the book (its cover as the grid shows it).
void OpenMetadataEditor(BrowseState& grid, CatalogDatabase* db, std::int64_t bookId);
// Right click on a cover: deletes the book's entry after a confirmation; the grid forgets it.
void DeleteBook(BrowseState& grid, CatalogDatabase* db, std::int64_t bookId);

// The editor's values written to its book, waiting while another program holds the catalogue.
// BookGone and NotSaved have shown their message; NotSaved leaves the editor's values to be
// saved again or cancelled.
enum class SaveResult { Saved, BookGone, NotSaved };
SaveResult SaveEditedBook(CatalogDatabase* db, const MetadataEditor& editor);
// A click on the editor's cover: a new thumbnail from an image file, stored at once.
void ReplaceCover(CatalogDatabase* db, CoverView* view);

}  // namespace quillery
