// SPDX-License-Identifier: GPL-3.0-or-later
// quillery-pdf-page: draws the first page of one PDF for the import, in a process of its own
// that the import can kill.
#include "import/pdf_page_process.h"

int main(int argc, char** argv) { return quillery::PdfPageHelperMain(argc, argv); }
