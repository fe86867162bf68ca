// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The listing index: an ordinary index beside `books` that the window's lists read instead of the
// table. SQLite keeps it in step with the table, so it needs no care when books change.

namespace quillery {

class CatalogDatabase;

// Every column the window lists, sorts, filters or searches except the long ones (`description`,
// `notes`) and the thumbnail, keyed by id so that scanning it visits the books in the same order
// as scanning the table. `imageData` sits in the middle of each row, so reading a column stored
// after it (`genre`, `rating`, `language`, ...) from the table means walking the row's thumbnail
// pages; SQLite picks this index by itself for every list statement it covers.
inline constexpr const char* kListIndex = "idx_books_list";
inline constexpr const char* kListIndexStatement =
    "CREATE INDEX IF NOT EXISTS idx_books_list ON books(id, type, title, author, publisher, "
    "genre, language, identifier, isbn, rights, date, copyright, number, count, rating, cost, "
    "currency, modification_date, tags);";
// Creates it, or replaces one of another definition. Results are ignored: without it the lists
// read the table.
void EnsureListIndex(CatalogDatabase& db);

}  // namespace quillery
