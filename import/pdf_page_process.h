// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The first page of a PDF drawn in a helper process of ours with a time limit. Drawing is the
// one step of an import whose work a small hostile file can make unbounded (forms that draw
// each other, an image claiming billions of pixels); poppler cannot be interrupted, but a
// process can be killed.
#include <cstdint>
#include <string>
#include <vector>

namespace quillery {

// How much of the helper's CPU time one page may take before it is given up (the book is still
// imported, without a cover); a helper that waits without drawing is given up after eight times
// as long on the wall clock.
inline constexpr int kPdfPageBudgetMs = 4000;
// The helper's address space: a page that needs more than this gives no cover.
inline constexpr std::uint64_t kPdfPageMemoryBytes = std::uint64_t{768} << 20;

// The first page as RenderPdfFirstPage gives it (an uncompressed BMP); empty when the helper fails,
// runs over the budget, or the reader is cancelled (ReaderCancelled) meanwhile, and empty at
// once when the helper program cannot be found (see PdfPagesWithoutHelper).
//
// Inside a PdfPageHelperScope the calling thread's helper serves every PDF of the scope;
// outside one, each call starts a helper and ends it.
std::vector<std::uint8_t> RenderPdfFirstPageBounded(const std::string& path,
                                                    int budgetMs = kPdfPageBudgetMs);

// How many pages of this process went without a cover because the helper program was not
// found; a batch compares it before and after to tell the user once.
std::int64_t PdfPagesWithoutHelper();

// Keeps the calling thread's helper process running between pages for as long as the scope
// lives, and ends it with the scope. Starting the helper and loading its libraries costs more
// than drawing a typical first page, so a batch's reading thread holds one of these. A helper
// that runs over the budget, dies, answers out of bounds, cannot draw the page or is abandoned
// on a stop request is killed, and the next page gets a fresh one.
class PdfPageHelperScope {
 public:
  PdfPageHelperScope();
  ~PdfPageHelperScope();
  PdfPageHelperScope(const PdfPageHelperScope&) = delete;
  PdfPageHelperScope& operator=(const PdfPageHelperScope&) = delete;
};

// The helper program's whole work: reads requests on standard input (a 4-byte little-endian
// length, then the PDF's path) and answers each on standard output (a status byte, 0 for a
// page, then a 4-byte little-endian length and the image bytes), until standard input ends.
int PdfPageHelperMain(int argc, char** argv);

}  // namespace quillery
