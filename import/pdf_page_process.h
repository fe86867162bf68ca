#pragma once
// The first page of a PDF drawn in a helper process of ours with a time limit. Drawing is the
// one step of an import whose work a small hostile file can make unbounded (forms that draw
// each other, an image claiming billions of pixels); poppler cannot be interrupted, but a
// process can be killed.
#include <cstdint>
#include <string>
#include <vector>

namespace quillery {

// How long one page may take before it is given up (the book is still imported, without a
// cover).
inline constexpr int kPdfPageBudgetMs = 4000;
// The helper's address space: a page that needs more than this gives no cover.
inline constexpr std::uint64_t kPdfPageMemoryBytes = std::uint64_t{768} << 20;

// PNG bytes of the first page, as RenderPdfFirstPage gives them; empty when the helper fails,
// runs over the budget, or the reader is cancelled (ReaderCancelled) meanwhile. Without a
// helper program to run, draws in this process instead.
std::vector<std::uint8_t> RenderPdfFirstPageBounded(const std::string& path,
                                                    int budgetMs = kPdfPageBudgetMs);

// The helper program's whole work: argv[1] is the PDF; the PNG goes to standard output.
int PdfPageHelperMain(int argc, char** argv);

}  // namespace quillery
