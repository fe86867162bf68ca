// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/pdf_reader.h"

// Poppler's own interface: the C++ wrapper renders only a page's crop box and hands information
// strings over already decoded as Latin-1, and a cover needs the media box and the raw bytes.
#include <GlobalParams.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "import/pdf_page_process.h"
#include "import/text_decoding.h"
#include "import/text_normalise.h"
#include "text/ascii.h"
#include "text/date.h"
#include "text/utf8.h"

namespace quillery {
namespace {

// The thumbnail box in points, and the pixels per point of a high-density screen, so that the
// 180-pixel thumbnail made from the image still has every pixel it needs.
constexpr double kBoxWidth = 120.0;
constexpr double kBoxHeight = 180.0;
constexpr double kPixelsPerPoint = 2.0;

// Poppler reports every damaged object of a damaged file on stderr; an import of a large
// library would bury the user's terminal in them. Nothing it says changes what we store.
void Quiet(ErrorCategory, Goffset, const char*) {}

// Poppler is not known to be safe with documents open on several threads at once, so the import's
// reading threads take turns here. Drawing the page happens in a helper process, outside it.
std::mutex& PopplerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Poppler's process-wide settings live as long as any user of them; ours for the whole run.
void EnsurePoppler() { static GlobalParamsIniter initer(Quiet); }

// PDFDocEncoding's characters where they differ from Latin-1: 0x18 to 0x1F and 0x80 to 0xA0.
// 0x9F is left undefined by the encoding.
constexpr char32_t kAccents[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char32_t kHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC};

// RGB rows as an uncompressed 24-bit BMP stored top row first. The page goes straight to the
// thumbnail maker, so a PNG's compression would only cost its encoding here and its decoding
// there; the pixels arrive the same either way.
std::vector<std::uint8_t> EncodeBmp(const std::uint8_t* rgb, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return {};
  constexpr std::size_t kHeaderBytes = 54;
  const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  const std::size_t pixelBytes = row * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> bmp(kHeaderBytes + pixelBytes, 0);
  const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, static_cast<std::uint32_t>(bmp.size()), 4);
  put(10, kHeaderBytes, 4);
  put(14, 40, 4);  // BITMAPINFOHEADER
  put(18, static_cast<std::uint32_t>(width), 4);
  put(22, static_cast<std::uint32_t>(-height), 4);  // negative: top row first
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, static_cast<std::uint32_t>(pixelBytes), 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* from = rgb + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::uint8_t* to = bmp.data() + kHeaderBytes + static_cast<std::size_t>(y) * row;
    for (int x = 0; x < width; ++x, from += 3, to += 3) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
  return bmp;
}

std::unique_ptr<PDFDoc> OpenDocument(const std::string& path) {
  EnsurePoppler();
  auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
  // A document that wants a password we do not have is not read at all.
  if (!doc->isOk()) return nullptr;
  return doc;
}

}  // namespace

std::string DecodePdfText(std::string_view raw) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
  if (raw.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    return DecodeUtf16(raw.substr(2), true);
  }
  if (raw.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    return DecodeUtf16(raw.substr(2), false);
  }
  std::string out;
  if (raw.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    // UTF-8, marked so by newer writers; a stray byte that is not UTF-8 is a character we
    // cannot know.
    const std::string_view text = raw.substr(3);
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      const std::size_t length = DecodeUtf8(text, i, cp);
      if (length == 0) {
        AppendUtf8(out, 0xFFFD);
        ++i;
        continue;
      }
      if (cp == 0) break;
      AppendUtf8(out, cp);
      i += length;
    }
    return out;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint8_t b = byte(i);
    // Some producers store the C terminator inside the string, and a zero byte would end the
    // catalogue's SQL text in the middle of the statement.
    if (b == 0) break;
    char32_t cp = b;
    if (b >= 0x18 && b <= 0x1F)
      cp = kAccents[b - 0x18];
    else if (b >= 0x80 && b <= 0xA0)
      cp = kHigh[b - 0x80];
    else if (b == 0x7F)
      cp = 0xFFFD;
    AppendUtf8(out, cp);
  }
  return out;
}

std::vector<std::uint8_t> RenderPdfFirstPage(const std::string& path) {
  const std::lock_guard<std::mutex> lock(PopplerMutex());
  try {
    std::unique_ptr<PDFDoc> doc = OpenDocument(path);
    if (!doc || doc->getNumPages() < 1) return {};
    Page* page = doc->getPage(1);
    if (!page) return {};
    const PDFRectangle* media = page->getMediaBox();
    const int turn = page->getRotate();
    const bool sideways = turn == 90 || turn == 270;
    const double mediaWidth = media->x2 - media->x1;
    const double mediaHeight = media->y2 - media->y1;
    const double pageWidth = sideways ? mediaHeight : mediaWidth;
    const double pageHeight = sideways ? mediaWidth : mediaHeight;
    if (!(pageWidth > 0 && pageHeight > 0) || !std::isfinite(pageWidth) ||
        !std::isfinite(pageHeight)) {
      return {};
    }
    const double scale = std::min(kBoxWidth / pageWidth, kBoxHeight / pageHeight);
    const double pixelsPerPdfPoint = scale * kPixelsPerPoint;
    const int width = std::max(1, static_cast<int>(std::lround(pageWidth * pixelsPerPdfPoint)));
    const int height = std::max(1, static_cast<int>(std::lround(pageHeight * pixelsPerPdfPoint)));

    SplashColor paper;
    paper[0] = paper[1] = paper[2] = 0xFF;
    SplashOutputDev out(splashModeRGB8, 4, false, paper);
    out.setFontAntialias(true);
    out.setVectorAntialias(true);
    out.startDoc(doc.get());
    // The whole media box, not clipped to the crop box: bleed, crop marks and a wrapped
    // cover's spine are part of what the book looks like. The page's own turn is added by
    // poppler.
    const double dpi = 72.0 * pixelsPerPdfPoint;
    doc->displayPageSlice(&out, 1, dpi, dpi, 0, /*useMediaBox=*/true, /*crop=*/false,
                          /*printing=*/false, 0, 0, width, height);
    SplashBitmap* bitmap = out.getBitmap();
    if (!bitmap || bitmap->getWidth() != width || bitmap->getHeight() != height) return {};
    return EncodeBmp(bitmap->getDataPtr(), width, height, bitmap->getRowSize());
  } catch (...) {
    // Poppler and the standard library may throw on damaged or huge files.
    return {};
  }
}

void ReadPdf(const std::string& path, BookMetadata& book) {
  std::string subject;
  bool drawable = false;
  try {
    const std::lock_guard<std::mutex> lock(PopplerMutex());
    if (std::unique_ptr<PDFDoc> doc = OpenDocument(path)) {
      drawable = doc->getNumPages() > 0;
      const Object info = doc->getDocInfo();
      if (info.isDict()) {
        for (int i = 0; i < info.dictGetLength(); ++i) {
          const std::string name = AsciiLower(info.dictGetKey(i));
          if (name != "title" && name != "author" && name != "subject") continue;
          // Any other kind of value than a text reads as nothing.
          const Object value = info.dictGetVal(i);
          const std::string text =
              value.isString() ? DecodePdfText(value.getString()->toStr()) : "";
          if (name == "title") {
            book.title = text;
          } else if (name == "author") {
            book.author = text;
          } else {
            subject = CleanDescription(text);
          }
        }
      }
    }
  } catch (...) {
    // The book then keeps what was read so far.
  }
  book.description = subject;
  book.publisher = "Unknown";
  book.genre = "Unknown";
  book.date = Today();
  if (!drawable) return;
  std::vector<std::uint8_t> cover = RenderPdfFirstPageBounded(path);
  if (!cover.empty()) book.coverBytes = std::move(cover);
}

}  // namespace quillery
