// SPDX-License-Identifier: GPL-3.0-or-later
// Small generated files that once cost minutes or gigabytes. What they must give is checked
// here; how long they take and how much memory is measured in bench/ (bench/README.md).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <tiffio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_database.h"
#include "imaging/thumbnails.h"
#include "import/book_metadata.h"
#include "import/comic_reader.h"
#include "import/epub_reader.h"
#include "import/import_worker.h"
#include "import/pdf_page_process.h"
#include "import/pdf_reader.h"
#include "import/reader_cancel.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;

const char* kContainer =
    "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"content.opf\"/>"
    "</rootfiles></container>";

std::string Package(const std::string& title) {
  return "<?xml version=\"1.0\"?><package><metadata><dc:title>" + title +
         "</dc:title></metadata></package>";
}

// Thousands of package documents and no container: each candidate is looked at, from one
// reading of the archive.
TEST(HostileFiles, EpubWithThousandsOfPackageDocuments) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries = {{"mimetype", "application/epub+zip"}};
  for (int i = 0; i < 6000; ++i) entries.emplace_back("p" + std::to_string(i) + ".opf", "<x/>");
  entries.emplace_back("last.opf",
                       "<package><manifest><item id=\"c\" href=\"cover.png\" "
                       "properties=\"cover-image\"/></manifest></package>");
  entries.emplace_back("cover.png", "not really a png");
  test::WriteZip(dir.file("many.epub"), entries);
  EXPECT_EQ(FindEpubCover(dir.file("many.epub")), "cover.png");

  // A container naming thousands of missing package documents before the real one.
  std::string container = "<?xml version=\"1.0\"?><container><rootfiles>";
  for (int i = 0; i < 6000; ++i)
    container += "<rootfile full-path=\"gone" + std::to_string(i) + ".opf\"/>";
  container += "<rootfile full-path=\"real.opf\"/></rootfiles></container>";
  test::WriteZip(dir.file("missing.epub"),
                 {{"META-INF/container.xml", container},
                  {"real.opf",
                   "<package><manifest><item id=\"c\" href=\"front.jpg\"/></manifest></package>"}});
  EXPECT_EQ(FindEpubCover(dir.file("missing.epub")), "front.jpg");
}

// A package document of 20 MiB (a few KiB compressed) is not parsed at all.
TEST(HostileFiles, PackageDocumentOverSixteenMebibytesIsUnreadable) {
  TempDir dir;
  std::string huge = Package("Huge");
  huge.insert(huge.find("</metadata>"), std::string(20u << 20, ' '));
  test::WriteZip(dir.file("big.epub"),
                 {{"META-INF/container.xml", kContainer}, {"content.opf", huge}});
  BookMetadata book;
  book.type = "epub";
  ReadEpub(dir.file("big.epub"), book);
  EXPECT_EQ(book.title, "");

  test::WriteZip(dir.file("small.epub"),
                 {{"META-INF/container.xml", kContainer}, {"content.opf", Package("Small")}});
  BookMetadata small;
  small.type = "epub";
  ReadEpub(dir.file("small.epub"), small);
  EXPECT_EQ(small.title, "Small");
}

// Forms that draw each other four times over ten levels: a million form drawings.
std::string RecursiveFormsPdf(int levels, const std::string& title = "Endless Forms",
                              const std::string& boxes = "/MediaBox [0 0 200 200]") {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const int first = 5;  // form i is object first + i
  objects.push_back("<< /Type /Page /Parent 2 0 R " + boxes + " /Resources << /XObject << /F " +
                    std::to_string(first + levels - 1) + " 0 R >> >> /Contents 4 0 R >>");
  const std::string page = "/F Do";
  objects.push_back("<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page +
                    "\nendstream");
  for (int i = 0; i < levels; ++i) {
    const std::string draw = i == 0 ? "0 0 1 1 re f" : "/G Do /G Do /G Do /G Do";
    std::string res =
        i == 0 ? ""
               : "/Resources << /XObject << /G " + std::to_string(first + i - 1) + " 0 R >> >> ";
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] " + res + "/Length " +
                      std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream");
  }
  return test::PdfOfObjects(objects, "/Info << /Title (" + title + ") >>");
}

TEST(HostileFiles, PdfPageOverItsBudgetGivesNoCoverButTheBook) {
  TempDir dir;
  test::WriteFile(dir.file("forms.pdf"), RecursiveFormsPdf(14));
  BookMetadata book;
  book.type = "pdf";
  ReadPdf(dir.file("forms.pdf"), book);
  EXPECT_EQ(book.title, "Endless Forms");
  EXPECT_TRUE(book.coverBytes.empty());

  // A small page still gets its cover through the helper.
  test::WriteFile(dir.file("plain.pdf"), RecursiveFormsPdf(2));
  EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());

  // A stop request ends the wait at once.
  std::atomic<bool> stop{true};
  ReaderCancelScope scope(&stop);
  EXPECT_TRUE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
}

// The processes whose command line names `file`, zombies aside.
std::vector<pid_t> ProcessesNaming(const std::string& file) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(file) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A page whose crop box is smaller than its media box is drawn by a program of its own, which
// meets the same limits: its CPU time is bounded, and it dies with a helper given up on.
TEST(HostileFiles, CroppedPdfPageOverItsBudgetGivesNoCoverAndLeavesNothingRunning) {
  TempDir dir;
  const std::string boxes = "/MediaBox [0 0 200 200] /CropBox [0 0 100 200]";
  test::WriteFile(dir.file("forms.pdf"), RecursiveFormsPdf(14, "Cropped Forms", boxes));
  test::WriteFile(dir.file("plain.pdf"), RecursiveFormsPdf(2, "Plain", boxes));
  EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());

  BookMetadata book;
  book.type = "pdf";
  ReadPdf(dir.file("forms.pdf"), book);
  EXPECT_EQ(book.title, "Cropped Forms");
  EXPECT_TRUE(book.coverBytes.empty());
  EXPECT_TRUE(ProcessesNaming(dir.file("forms.pdf")).empty());

  // Given up on the wall clock long before its CPU time runs out: the program goes too.
  {
    const PdfPageHelperScope scope;
    EXPECT_TRUE(RenderPdfFirstPageBounded(dir.file("forms.pdf"), 100).empty());
    for (int i = 0; i < 200 && !ProcessesNaming(dir.file("forms.pdf")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ProcessesNaming(dir.file("forms.pdf")).empty());
    EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
  }
}

// The page helper run through a script that notes each start (its process id) before it
// becomes the helper, for as long as the object lives.
class CountedPdfHelper {
 public:
  CountedPdfHelper() {
    test::WriteFile(script_, "#!/bin/sh\necho $$ >> '" + log_ +
                                 "'\nexec '" QUILLERY_PDF_HELPER_PROGRAM "' \"$@\"\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    if (const char* before = std::getenv("QUILLERY_PDF_HELPER")) before_ = before;
    ::setenv("QUILLERY_PDF_HELPER", script_.c_str(), 1);
  }
  ~CountedPdfHelper() {
    if (before_)
      ::setenv("QUILLERY_PDF_HELPER", before_->c_str(), 1);
    else
      ::unsetenv("QUILLERY_PDF_HELPER");
  }
  CountedPdfHelper(const CountedPdfHelper&) = delete;
  CountedPdfHelper& operator=(const CountedPdfHelper&) = delete;

  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    std::ifstream in(log_);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Neither running nor left as a zombie: killed and collected.
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Exited but not yet collected (a zombie), or gone.
  static bool Dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }

 private:
  std::optional<std::string> before_;
  TempDir dir_;
  std::string script_ = dir_.file("helper.sh");
  std::string log_ = dir_.file("starts.log");
};

TEST(HostileFiles, PdfHelperOverItsBudgetIsReplacedForTheNextPage) {
  TempDir dir;
  test::WriteFile(dir.file("forms.pdf"), RecursiveFormsPdf(14));
  test::WriteFile(dir.file("plain.pdf"), RecursiveFormsPdf(2));
  CountedPdfHelper helper;
  {
    const PdfPageHelperScope scope;
    EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
    EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
    ASSERT_EQ(helper.starts().size(), 1u);
    EXPECT_TRUE(RenderPdfFirstPageBounded(dir.file("forms.pdf"), 300).empty());
    EXPECT_TRUE(CountedPdfHelper::Gone(helper.starts()[0]));
    EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
    ASSERT_EQ(helper.starts().size(), 2u);
    EXPECT_FALSE(CountedPdfHelper::Gone(helper.starts()[1]));  // idle, kept for the next page
    // Killed from outside while idle (once it has died): the next page still gets its cover,
    // from a fresh helper.
    ASSERT_EQ(::kill(helper.starts()[1], SIGKILL), 0);
    while (!CountedPdfHelper::Dead(helper.starts()[1]))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
    ASSERT_EQ(helper.starts().size(), 3u);
    EXPECT_TRUE(CountedPdfHelper::Gone(helper.starts()[1]));  // collected, not left a zombie
  }
  // The scope's end ended the helper it kept.
  EXPECT_TRUE(CountedPdfHelper::Gone(helper.starts()[2]));

  {
    // A stop request while the helper draws abandons the page and the helper with it.
    const PdfPageHelperScope scope;
    std::atomic<bool> stop{false}, returned{false};
    const ReaderCancelScope cancel(&stop);
    std::thread stopper([&] {
      while (helper.starts().size() < 4 && !returned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop = true;
    });
    EXPECT_TRUE(RenderPdfFirstPageBounded(dir.file("forms.pdf")).empty());
    returned = true;
    stopper.join();
    ASSERT_EQ(helper.starts().size(), 4u);
    EXPECT_TRUE(CountedPdfHelper::Gone(helper.starts()[3]));
  }

  // Outside a scope each page has a helper of its own.
  EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
  ASSERT_EQ(helper.starts().size(), 5u);
  EXPECT_TRUE(CountedPdfHelper::Gone(helper.starts()[4]));
}

// The page's budget is the helper's CPU time: a helper that a busy machine holds back for longer
// than its budget on the wall clock still delivers the cover.
TEST(HostileFiles, PdfHelperHeldBackByABusyMachineStillGivesTheCover) {
  TempDir dir;
  test::WriteFile(dir.file("plain.pdf"), RecursiveFormsPdf(2));
  CountedPdfHelper helper;
  const PdfPageHelperScope scope;
  ASSERT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf")).empty());
  ASSERT_EQ(helper.starts().size(), 1u);
  const pid_t pid = helper.starts()[0];
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::thread resume([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // three budgets of 300 ms
    ::kill(pid, SIGCONT);
  });
  EXPECT_FALSE(RenderPdfFirstPageBounded(dir.file("plain.pdf"), 300).empty());
  resume.join();
  EXPECT_EQ(helper.starts().size(), 1u);  // the same helper served it
}

class SilentReporter : public ImportReporter {
 public:
  void Progress(std::int64_t, std::int64_t) override {}
  void Finished() override {}
  void ShowError(const std::string&, const std::string&) override {}
};

TEST(HostileFiles, OnePdfHelperServesTheWholeBatchOfItsThread) {
  TempDir dir;
  std::string batch;
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir.file("book" + std::to_string(i) + ".pdf");
    test::WriteFile(path, RecursiveFormsPdf(2, "Book " + std::to_string(i)));
    batch += (i > 0 ? "\n" : "") + path;
  }
  CountedPdfHelper helper;
  CatalogDatabase db(dir.file("catalogue.db"));
  ASSERT_TRUE(db.open()) << db.lastError();
  ImportState state;
  std::recursive_mutex importLock;
  SilentReporter reporter;
  ImportWorkerHooks hooks;
  hooks.readThreads = 1;
  // The catalogue's own files are left out: SQLite keeps a second connection's descriptor on
  // the catalogue open while this one holds its locks, and takes it again at the next open.
  const std::string catalogue = std::filesystem::canonical(db.path()).string();
  const auto openDescriptors = [&catalogue] {
    std::ptrdiff_t open = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
      if (target.rfind(catalogue, 0) != 0) ++open;
    }
    return open;
  };
  const auto descriptorsBefore = openDescriptors();
  ImportWorker(db, batch, state, importLock, reporter, hooks);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);  // the helper's socket was closed
  EXPECT_EQ(state.stored.load(), 6);
  ASSERT_TRUE(db.query("SELECT count(*) FROM books WHERE length(imageData) > 0;") && db.nextRow());
  EXPECT_EQ(db.columnInteger64(0), 6);
  db.finishQuery();
  // One start for six books, and the helper did not outlive its batch.
  ASSERT_EQ(helper.starts().size(), 1u);
  EXPECT_TRUE(CountedPdfHelper::Gone(helper.starts()[0]));
}

// A 10000 x 10000 cover stored as one deflated strip: libtiff would hold the whole strip.
TEST(HostileFiles, TiffCoverInOneHugeStripGivesNoThumbnail) {
  TempDir dir;
  const std::string path = dir.file("strip.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const std::uint32_t side = 10000;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
  std::vector<std::uint8_t> row(side * 3, 0x80);
  for (std::uint32_t y = 0; y < side; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  TIFFClose(tif);
  const std::string bytes = test::ReadFile(path);
  EXPECT_LT(bytes.size(), 1u << 20);
  EXPECT_FALSE(MakeThumbnail(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));

  // The same picture in strips of 16 rows decodes, in slices.
  tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4000u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 6000u);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
  std::vector<std::uint8_t> line(4000 * 3, 0x40);
  for (std::uint32_t y = 0; y < 6000; ++y) ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);
  TIFFClose(tif);
  const std::string tall = test::ReadFile(path);
  EXPECT_TRUE(MakeThumbnail(reinterpret_cast<const std::uint8_t*>(tall.data()), tall.size()));
}

// A progressive JPEG holds every coefficient of the whole image until its last scan, at any
// decoding scale. A 2.7 KB header claiming 10000 x 10000 pixels (300 MB of coefficients) gives
// no thumbnail; the same file claiming 1000 x 1000 decodes.
std::string ProgressiveJpegHeader(std::uint16_t side) {
  const auto segment = [](std::uint8_t marker, const std::string& body) {
    const std::size_t n = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                       static_cast<char>(n & 0xFF)} +
           body;
  };
  const std::string size{static_cast<char>(side >> 8), static_cast<char>(side & 0xFF)};
  std::string jpeg = "\xFF\xD8";
  jpeg += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  jpeg += segment(0xC2, std::string("\x08", 1) + size + size +
                            std::string("\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00", 10));
  jpeg += segment(0xC4, std::string("\x00\x01", 2) + std::string(16, '\0'));
  jpeg += segment(0xFE, std::string(2400, 'h'));
  jpeg += segment(0xDA, std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00", 10));
  jpeg += std::string(64, '\0') + "\xFF\xD9";
  return jpeg;
}

TEST(HostileFiles, ProgressiveJpegClaimingHugeSizeGivesNoThumbnail) {
  const std::string huge = ProgressiveJpegHeader(10000);
  EXPECT_LT(huge.size(), 3000u);
  EXPECT_FALSE(MakeThumbnail(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
  const std::string small = ProgressiveJpegHeader(1000);
  EXPECT_TRUE(MakeThumbnail(reinterpret_cast<const std::uint8_t*>(small.data()), small.size()));
}

// Forty package documents named by the container, each parsing into a large tree: they are
// looked at one after another (one tree held at a time), and the cover named only in the last,
// or in one named twice with others between, is still found.
TEST(HostileFiles, EpubWithManyLargePackageDocumentsStillFindsTheCover) {
  TempDir dir;
  std::string filler;
  for (int i = 0; i < 20000; ++i) filler += "<a/>";
  const auto package = [&](const std::string& title, const std::string& item) {
    return "<package><metadata><dc:title>" + title + "</dc:title></metadata><manifest>" + filler +
           item + "</manifest></package>";
  };
  std::string container = "<?xml version=\"1.0\"?><container><rootfiles>";
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) {
    container += "<rootfile full-path=\"p" + std::to_string(i) + ".opf\"/>";
    entries.emplace_back(
        "p" + std::to_string(i) + ".opf",
        package("T" + std::to_string(i),
                i == 39 ? "<item id=\"c\" href=\"cover.png\" properties=\"cover-image\"/>" : ""));
  }
  container += "</rootfiles></container>";
  entries.emplace_back("META-INF/container.xml", container);
  entries.emplace_back("cover.png", "not really a png");
  test::WriteZip(dir.file("forty.epub"), entries);
  BookMetadata book;
  ReadEpub(dir.file("forty.epub"), book);
  EXPECT_EQ(book.title, "T0");
  EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), "not really a png");

  // p0 (metadata, a cover id), p1, then p0 again whose manifest holds p1's id.
  test::WriteZip(
      dir.file("again.epub"),
      {{"META-INF/container.xml",
        "<container><rootfiles><rootfile full-path=\"p0.opf\"/><rootfile "
        "full-path=\"p1.opf\"/><rootfile full-path=\"p0.opf\"/></rootfiles></container>"},
       {"p0.opf", package("Zero", "<item id=\"pic\" href=\"pic.jpg\"/>")},
       {"p1.opf", "<package><metadata><meta name=\"cover\" content=\"pic\"/></metadata></package>"},
       {"pic.jpg", "picture"}});
  EXPECT_EQ(FindEpubCover(dir.file("again.epub")), "pic.jpg");
}

}  // namespace
}  // namespace quillery
