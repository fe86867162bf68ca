// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/book_metadata.h"

namespace quillery {

// Fills the record from the PDF file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadPdf(const std::string& path, BookMetadata& book);

// The first page's whole media box, turned as the page says, fitted to 120 x 180 points at
// two pixels a point, as an uncompressed BMP (EncodeBmp); empty when the file or its first page
// cannot be drawn. A page whose crop box is smaller than its media box is drawn by poppler's
// pdftoppm, started from here; without it such a page gives nothing. Takes as long as the page's
// drawing does: ReadPdf runs it in a helper process with a time limit (pdf_page_process.h).
std::vector<std::uint8_t> RenderPdfFirstPage(const std::string& path);

// A PDF text string as UTF-8, up to its first U+0000: UTF-16 after a byte-order mark, UTF-8
// after its mark, otherwise PDFDocEncoding.
std::string DecodePdfText(std::string_view raw);

}  // namespace quillery
