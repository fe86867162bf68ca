#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "import/book_metadata.h"

namespace quillery {

// Fills the record from the PDF file at path, cover bytes included. Never fails: an
// unreadable or malformed file leaves the record emptier.
void ReadPdf(const std::string& path, BookMetadata& book);

// The first page drawn to fit the thumbnail box, as PNG; empty when the file or its first page
// cannot be drawn. Takes as long as the page's drawing does: ReadPdf runs it in a helper
// process with a time limit (pdf_page_process.h).
std::vector<std::uint8_t> RenderPdfFirstPage(const std::string& path);

}  // namespace quillery
