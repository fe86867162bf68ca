// SPDX-License-Identifier: GPL-3.0-or-later
// PDF files written by hand here (one page, optional information dictionary), and the corpus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "imaging/image_codec.h"
#include "import/pdf_reader.h"
#include "import/text_normalise.h"
#include "import_fixture.h"
#include "tests/support/test_support.h"
#include "text/date.h"

namespace quillery {
namespace {

using test::TempDir;
using test::WriteFile;

// A one-page PDF. `info` is the body of the information dictionary (none when empty),
// `pageKeys` the page's box and rotation entries, `content` its drawing operators.
std::string MakePdf(const std::string& info, const std::string& pageKeys,
                    const std::string& content, const std::string& resources = "<< >>") {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R " + pageKeys + " /Contents 4 0 R /Resources " + resources +
          " >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  if (!info.empty()) objects.push_back("<< " + info + " >>");
  return test::PdfOfObjects(objects, info.empty() ? "" : "/Info 5 0 R");
}

const char kA4[] = "/MediaBox [0 0 595 842]";
// Sets black as the fill colour and fills 297.5 of the A4 page's 595 points of width, over its
// full height.
const char kLeftHalfBlack[] = "0 0 0 rg 0 0 297.5 842 re f";

BookMetadata ReadBytes(const std::string& bytes) {
  return test::ReadWritten(
      bytes, "pdf", [](const std::string& path, BookMetadata& book) { ReadPdf(path, book); });
}

// Pixels are packed three bytes each, row after row without padding, with y = 0 at the top. Gray
// does no bounds check, so callers must first know that the picture is not empty.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  int Gray(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return (p[0] + p[1] + p[2]) / 3;
  }
};

// Decodes the cover bytes; an empty picture when they are not an image.
Picture DecodeCover(const std::vector<std::uint8_t>& bytes) {
  Picture picture;
  std::optional<Image> image = DecodeImage(bytes);
  // An image with an alpha channel also comes back empty, so a cover that is not opaque RGB fails
  // the size checks as 0 x 0.
  if (!image || !image->alpha.empty()) return picture;
  picture.width = image->width;
  picture.height = image->height;
  picture.rgb = std::move(image->rgb);
  return picture;
}

TEST(PdfReader, InformationKeysInAnyCaseWithValuesAsTheyAre) {
  const BookMetadata book = ReadBytes(MakePdf(
      "/title (Trailing  ) /AUTHOR <FEFF0416043E0440043A04300000> /SuBjEcT (Chapter one &amp; two) "
      "/Producer (ignored) /Publisher (ignored too) /CreationDate (D:19990101000000Z)",
      kA4, kLeftHalfBlack));
  EXPECT_EQ(book.title, "Trailing  ");
  EXPECT_EQ(book.author, "\xD0\x96\xD0\xBE\xD1\x80\xD0\xBA\xD0\xB0");
  EXPECT_EQ(book.description, CleanDescription("Chapter one &amp; two"));
  EXPECT_EQ(book.publisher, "Unknown");
  EXPECT_EQ(book.genre, "Unknown");
  EXPECT_EQ(book.date, Today());
  for (const std::string* other :
       {&book.language, &book.identifier, &book.isbn, &book.rights, &book.copyright}) {
    EXPECT_EQ(*other, "");
  }
}

TEST(PdfReader, WithoutInformationOnlyTheFixedFieldsAndTheCover) {
  const BookMetadata book = ReadBytes(MakePdf("", kA4, kLeftHalfBlack));
  EXPECT_EQ(book.title, "");
  EXPECT_EQ(book.author, "");
  EXPECT_EQ(book.description, "");
  EXPECT_EQ(book.publisher, "Unknown");
  EXPECT_EQ(book.date, Today());
  EXPECT_FALSE(book.coverBytes.empty());
}

// The page is scaled to fit 120 x 180 points, then drawn at two pixels per point, so no cover
// exceeds 240 x 360. For 100 x 1000 the height decides: 180 / 1000 = 0.18 gives 18 x 180 points,
// or 36 x 360 pixels. Rotations of 90 and 270 swap the sides before fitting.
TEST(PdfReader, FirstPageFitsTheThumbnailBoxAtTwoPixelsPerPoint) {
  struct Case {
    std::string pageKeys;
    int width, height;
  };
  const Case cases[] = {
      {kA4, 240, 340},  // 120 x 169.8 points
      {"/MediaBox [0 0 842 595]", 240, 170},
      {"/MediaBox [0 0 595 842] /Rotate 90", 240, 170},
      {"/MediaBox [0 0 595 842] /Rotate 270", 240, 170},
      {"/MediaBox [0 0 595 842] /Rotate 180", 240, 340},
      {"/MediaBox [0 0 200 200]", 240, 240},
      {"/MediaBox [0 0 1200 300]", 240, 60},
      {"/MediaBox [0 0 100 1000]", 36, 360},
      {"/MediaBox [100 200 695 1042]", 240, 340},
      // The media box, not the crop box, sets the picture's shape.
      {"/MediaBox [0 0 600 900] /CropBox [0 0 600 450]", 240, 360},
  };
  for (const auto& c : cases) {
    const BookMetadata book = ReadBytes(MakePdf("", c.pageKeys, "0 0 0 rg 0 0 10 10 re f"));
    const Picture picture = DecodeCover(book.coverBytes);
    EXPECT_EQ(picture.width, c.width) << c.pageKeys;
    EXPECT_EQ(picture.height, c.height) << c.pageKeys;
  }
}

TEST(PdfReader, ThePageIsDrawnTurnedAndInItsPlace) {
  // Black over the page's lower left quarter, as the file's coordinates go.
  const std::string lowerLeft = "0 0 0 rg 0 0 297.5 421 re f";  // also of a 600 x 900 page
  const std::string all = "0 0 0 rg 0 0 600 900 re f";
  const std::string rightCrop = "/MediaBox [0 0 600 900] /CropBox [300 0 600 900]";
  struct Case {
    std::string pageKeys;
    std::string content;
    const char* black;  // which quarters of the picture are black: top left, top right,
                        // bottom left, bottom right
  };
  const Case cases[] = {
      {kA4, lowerLeft, "0010"},
      {std::string(kA4) + " /Rotate 90", lowerLeft, "1000"},
      {std::string(kA4) + " /Rotate 180", lowerLeft, "0100"},
      {std::string(kA4) + " /Rotate 270", lowerLeft, "0001"},
      {std::string(kA4) + " /Rotate -90", lowerLeft, "0001"},
      // The whole media box is drawn, also what lies outside the crop box (bleed, a spine).
      {rightCrop, all, "1111"},
      {rightCrop, lowerLeft, "0010"},
      {"/MediaBox [0 0 600 900] /CropBox [0 450 600 900]", lowerLeft, "0010"},
      {rightCrop + " /Rotate 90", lowerLeft, "1000"},
      {rightCrop + " /Rotate 180", lowerLeft, "0100"},
      {rightCrop + " /Rotate 270", lowerLeft, "0001"},
      {"/MediaBox [100 200 700 1100] /CropBox [400 200 700 1100]", "0 0 0 rg 100 200 300 450 re f",
       "0010"},
  };
  for (const auto& c : cases) {
    const Picture picture = DecodeCover(ReadBytes(MakePdf("", c.pageKeys, c.content)).coverBytes);
    ASSERT_GT(picture.width, 20) << c.pageKeys;
    const int w = picture.width, h = picture.height;
    std::string black;
    for (const auto& [x, y] : {std::pair{w / 4, h / 4},
                               {3 * w / 4, h / 4},
                               {w / 4, 3 * h / 4},
                               {3 * w / 4, 3 * h / 4}}) {
      black += picture.Gray(x, y) < 64 ? '1' : '0';
    }
    EXPECT_EQ(black, c.black) << c.pageKeys;
  }
}

// Whether the page's crop box is its media box or smaller decides only how the page is drawn
// (poppler's library, or its page rasteriser program for the whole media box): the pixels of
// the media box must come out the same either way.
TEST(PdfReader, ThePixelsDoNotDependOnTheCropBox) {
  const std::string font =
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  const std::string content =
      "1 0 0 rg 0 0 200 300 re f 0 0.5 0 rg 200 300 200 300 re f 0.2 0.4 0.9 rg 50 50 m 500 700 l "
      "300 20 l f BT /F1 48 Tf 0.8 0.2 0.1 rg 60 400 Td (Hello colour) Tj ET 0 0 0 RG 3 w "
      "10 10 m 585 832 l S";
  struct Case {
    std::string media, crop;
  };
  const Case cases[] = {
      {"/MediaBox [0 0 595 842]", "/CropBox [20 20 575 822]"},
      {"/MediaBox [0 0 333.3 517.7] /Rotate 90", "/CropBox [0 0 333.3 300]"},
      {"/MediaBox [12.5 7.25 600 849]", "/CropBox [100 7.25 600 849]"},
      {"/MediaBox [0 0 1200 300] /Rotate 180", "/CropBox [1 1 1199 299]"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir.file("whole.pdf"), MakePdf("", c.media, content, font));
    WriteFile(dir.file("cropped.pdf"), MakePdf("", c.media + " " + c.crop, content, font));
    const std::vector<std::uint8_t> whole = RenderPdfFirstPage(dir.file("whole.pdf"));
    ASSERT_FALSE(whole.empty()) << c.media;
    EXPECT_TRUE(whole == RenderPdfFirstPage(dir.file("cropped.pdf"))) << c.media << " " << c.crop;
  }
}

// Without the rasteriser program a page whose crop box is smaller gets no cover, not its
// crop box in the media box's place; every other page is drawn as ever.
TEST(PdfReader, WithoutTheRasteriserOnlyCroppedPagesGoWithoutACover) {
  TempDir dir;
  WriteFile(dir.file("whole.pdf"), MakePdf("", kA4, kLeftHalfBlack));
  WriteFile(dir.file("cropped.pdf"),
            MakePdf("", std::string(kA4) + " /CropBox [0 0 297 842]", kLeftHalfBlack));
  std::filesystem::create_directories(dir.file("empty"));
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.file("empty").c_str(), 1);
  const bool whole = !RenderPdfFirstPage(dir.file("whole.pdf")).empty();
  const bool cropped = !RenderPdfFirstPage(dir.file("cropped.pdf")).empty();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(whole);
  EXPECT_FALSE(cropped);
  EXPECT_FALSE(RenderPdfFirstPage(dir.file("cropped.pdf")).empty());
}

TEST(PdfReader, TextStringsInPdfDocEncodingUtf16OrUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"Don\x90t Panic \x84 A Guide", "Don\u2019t Panic \u2014 A Guide"},
      {"\x80\x81\x82\x83\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F",
       "\u2022\u2020\u2021\u2026\u2013\u0192\u2044\u2039\u203A\u2212\u2030\u201E\u201C"
       "\u201D\u2018"},
      {"\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\xA0",
       "\u201A\u2122\uFB01\uFB02\u0141\u0152\u0160\u0178\u017D\u0131\u0142\u0153\u0161"
       "\u017E\u20AC"},
      {"\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F", "\u02D8\u02C7\u02C6\u02D9\u02DD\u02DB\u02DA\u02DC"},
      // Latin-1 from 0xA1 on, and ASCII, as they are.
      {"Caf\xE9 \xA3\xFF", "Caf\u00E9 \u00A3\u00FF"},
      {std::string("Cut\0here", 8), "Cut"},
      // UTF-16 keeps every code unit it has, U+0080 to U+00A0 included.
      {std::string("\xFE\xFF\x00\x92\x00\x41\xD8\x3D\xDE\x00", 10), "\u0092A\U0001F600"},
      {std::string("\xFF\xFE\x41\x00\x19\x20", 6), "A\u2019"},
      {std::string("\xFE\xFF\xD8\x3D\x00\x41", 6), "\uFFFDA"},
      {"\xEF\xBB\xBF"
       "Don\xE2\x80\x99t",
       "Don\u2019t"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePdfText(c.raw), c.text) << c.raw;

  // Through the whole reader: literal strings with octal escapes, a hexadecimal one.
  const BookMetadata book = ReadBytes(MakePdf(
      "/Title (Don\\220t Panic \\204 A Guide) /Author <FEFF0092004120AC> /Subject (\\240 5)", kA4,
      kLeftHalfBlack));
  EXPECT_EQ(book.title, "Don\u2019t Panic \u2014 A Guide");
  EXPECT_EQ(book.author, "\u0092A\u20AC");
  EXPECT_EQ(book.description, CleanDescription("\u20AC 5"));
}

TEST(PdfReader, InformationStringsAsTheFileHoldsThem) {
  struct Case {
    std::string info;
    std::string title;
  };
  const Case cases[] = {
      {"/Title (A) /Title (B)", "B"},
      {"/title (a) /TITLE (B)", "B"},
      {"/Title (x) /title 5", ""},
      {"/Title <FEFF0041D83DDE00>", "A\U0001F600"},
      {"/Title <FFFE41001920>", "A\u2019"},
      {"/Title <FEFFD83D0041>", "\uFFFDA"},
      {"/Title <FEFF00A020AC>", "\u00A0\u20AC"},
      {"/Title <EFBBBF446F6EE2809974>", "Don\u2019t"},
      {"/Title (\\000ab)", ""},
      {"/Title <FEFF00410000>", "A"},
      // Marked UTF-16 whose every character lies below U+0100 reads as the same bytes without
      // the mark would: PDFDocEncoding, where 0xA0 is the euro sign and 0x92 the trade mark.
      {"/Title <FEFF00A0>", "\u20AC"},
      {"/Title <FEFF00920041>", "\u2122A"},
      {"/Title <FEFF00E9>", "\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadBytes(MakePdf(c.info, kA4, kLeftHalfBlack)).title, c.title) << c.info;
  }
}

TEST(PdfReader, DamagedFilesGetTheFixedFieldsAndNoCover) {
  const std::string sound = MakePdf("/Title (Whole)", kA4, kLeftHalfBlack);
  // The half-length copy ends among the objects, so it has lost the cross-reference table and the
  // trailer.
  const std::string inputs[] = {
      "",
      "%PDF-1.4\n",
      "not a PDF at all",
      sound.substr(0, sound.size() / 2),
      std::string(4096, '\0'),
  };
  for (const auto& bytes : inputs) {
    const BookMetadata book = ReadBytes(bytes);
    EXPECT_EQ(book.publisher, "Unknown");
    EXPECT_EQ(book.genre, "Unknown");
    EXPECT_EQ(book.date, Today());
  }
  // A path that cannot be opened still has to return normally with the fixed genre filled in.
  BookMetadata missing;
  ReadPdf("/nonexistent/file.pdf", missing);
  EXPECT_EQ(missing.title, "");
  EXPECT_TRUE(missing.coverBytes.empty());
  EXPECT_EQ(missing.genre, "Unknown");
}

TEST(PdfCorpus, AgreesWithTheIndependentReadingWhereOurRulesDo) {
  QUILLERY_NEEDS_CORPUS();
  int checked = 0;
  for (const auto& entry : test::CorpusEntries({"pdf"})) {
    const std::string file = entry.at("file");
    SCOPED_TRACE(file);
    const auto& reference = entry.at("reference");
    const auto& info = reference.at("pdfinfo");
    BookMetadata book;
    book.type = "pdf";
    ReadPdf(test::CorpusDir() + file, book);
    ++checked;
    EXPECT_EQ(book.publisher, "Unknown");
    EXPECT_EQ(book.genre, "Unknown");
    const bool opened = info.value("exit_code", 1) == 0;
    if (!opened) {
      EXPECT_EQ(book.title, "");
      EXPECT_TRUE(book.coverBytes.empty());
      continue;
    }
    // Values end at a U+0000, which the independent tool prints.
    auto upToZero = [](std::string text) { return text.substr(0, text.find('\0')); };
    EXPECT_EQ(book.title, upToZero(info.value("Title", "")));
    EXPECT_EQ(book.author, upToZero(info.value("Author", "")));
    if (reference.contains("first_page")) {
      const auto fit = reference.at("first_page").at("fit_within_120x180_pt");
      const Picture picture = DecodeCover(book.coverBytes);
      EXPECT_NEAR(picture.width, 2 * fit.at(0).get<double>(), 1.0);
      EXPECT_NEAR(picture.height, 2 * fit.at(1).get<double>(), 1.0);
    }
  }
  EXPECT_GE(checked, 10);
}

}  // namespace
}  // namespace quillery
