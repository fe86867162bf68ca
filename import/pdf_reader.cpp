// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/pdf_reader.h"

// Poppler's stable C++ interface: it reads the information dictionary and draws a page's crop
// box. A page whose media box reaches beyond its crop box is drawn by poppler's own page
// rasteriser program instead, which draws the whole media box with the same settings.
#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler-rectangle.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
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
void Quiet(const std::string& /*message*/, void* /*closure*/) {}

// Poppler is not known to be safe with documents open on several threads at once, so the import's
// reading threads take turns here. Drawing the page happens in a helper process, outside it.
std::mutex& PopplerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Poppler sets up its process-wide tables (character maps, the font configuration) while any
// document of the C++ interface is open, and takes them down with the last one: each book would
// pay for them again. A one-page document of our own stays open for the whole run to keep them.
constexpr char kKeepAlivePdf[] =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >> endobj\n"
    "trailer << /Root 1 0 R >>\n"
    "%%EOF\n";

void EnsurePoppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(Quiet, nullptr);
    // Poppler reads from the bytes for as long as the document lives: both live to the end.
    static const std::unique_ptr<poppler::document> keepAlive(
        poppler::document::load_from_raw_data(kKeepAlivePdf, sizeof kKeepAlivePdf - 1));
  });
}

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

// A document that wants a password we do not have is not read at all.
std::unique_ptr<poppler::document> OpenDocument(const std::string& path) {
  EnsurePoppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc || doc->is_locked()) return nullptr;
  return doc;
}

// The bytes of an information string as the file holds them, so that one decoder reads every
// string. Poppler hands over a string with a UTF-16 mark as its UTF-16 code units and any other
// string as one unit per byte. A unit above 0xFF can only come from UTF-16, which is given back
// its mark; a string whose every unit fits a byte is read as the bytes it then most likely was.
// (A UTF-16 string of characters up to U+00FF alone cannot be told from those bytes; the two
// readings differ only for control characters and U+00A0.)
std::string RawPdfText(const poppler::ustring& units) {
  std::string raw;
  const bool wide = std::any_of(units.begin(), units.end(), [](auto unit) { return unit > 0xFF; });
  if (wide) {
    raw.reserve(2 + 2 * units.size());
    raw += "\xFE\xFF";
    for (const auto unit : units) {
      raw += static_cast<char>(unit >> 8);
      raw += static_cast<char>(unit & 0xFF);
    }
  } else {
    raw.reserve(units.size());
    for (const auto unit : units) raw += static_cast<char>(unit);
  }
  return raw;
}

// Seconds of CPU time the page rasteriser program may use for one page: the page's budget,
// rounded up.
constexpr rlim_t kRasteriserCpuSeconds = (kPdfPageBudgetMs + 999) / 1000;
// A page fits 240 x 360 pixels: its PPM is a little over 253 KiB.
constexpr std::size_t kMaxPpmBytes = std::size_t{1} << 20;

// The page's whole media box as RGB rows, drawn by poppler's page rasteriser program (which
// draws the media box, where the C++ interface clips to the crop box). It runs under the
// helper's memory limit, dies with the helper, and gets the page's CPU budget of its own, since
// the import counts only the helper's CPU time. Empty when it cannot be run or fails.
std::vector<std::uint8_t> RasterisePage(const std::string& path, double dpi, int width,
                                        int height) {
  char resolution[64];
  std::snprintf(resolution, sizeof resolution, "%.17g", dpi);
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  // A file name that starts with a dash must not be read as an option.
  const std::string file = !path.empty() && path[0] == '-' ? "./" + path : path;
  const char* argv[] = {"pdftoppm", "-f", "1",       "-l",         "1",    "-r",
                        resolution, "-x", "0",       "-y",         "0",    "-W",
                        w.c_str(),  "-H", h.c_str(), file.c_str(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  if (child == 0) {
    // Only what is safe between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const rlimit cpu{kRasteriserCpuSeconds, kRasteriserCpuSeconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) {
      ::_exit(127);
    }
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::vector<std::uint8_t> ppm;
  bool tooLong = false;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (ppm.size() + static_cast<std::size_t>(got) > kMaxPpmBytes) {
      tooLong = true;
      ::kill(child, SIGKILL);
      break;
    }
    ppm.insert(ppm.end(), chunk, chunk + got);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (tooLong || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

  // "P6", the width, the height and the largest value, each after white space, then one white
  // space character and the rows.
  std::size_t at = 0;
  const auto number = [&]() -> long {
    while (at < ppm.size() && std::isspace(ppm[at])) ++at;
    long value = 0;
    const std::size_t first = at;
    while (at < ppm.size() && std::isdigit(ppm[at]) && at - first < 9) {
      value = value * 10 + (ppm[at++] - '0');
    }
    return at == first ? -1 : value;
  };
  if (ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6') return {};
  at = 2;
  if (number() != width || number() != height || number() != 255) return {};
  if (at >= ppm.size() || !std::isspace(ppm[at])) return {};
  ++at;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  if (ppm.size() - at != size) return {};
  return {ppm.begin() + static_cast<std::ptrdiff_t>(at), ppm.end()};
}

// The crop box drawn by poppler's C++ interface as RGB rows; the caller has made sure it is
// the media box too.
std::vector<std::uint8_t> DrawPage(const poppler::page& page, double dpi, int width, int height) {
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_image_format(poppler::image::format_argb32);
  const poppler::image image = renderer.render_page(&page, dpi, dpi, 0, 0, width, height);
  if (!image.is_valid() || image.format() != poppler::image::format_argb32 ||
      image.width() != width || image.height() != height) {
    return {};
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                3);
  std::uint8_t* to = rgb.data();
  for (int y = 0; y < height; ++y) {
    const char* row = image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row();
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel = 0;  // 0xAARRGGBB in the machine's own byte order
      std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      *to++ = static_cast<std::uint8_t>(pixel >> 16);
      *to++ = static_cast<std::uint8_t>(pixel >> 8);
      *to++ = static_cast<std::uint8_t>(pixel);
    }
  }
  return rgb;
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
  try {
    double dpi = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    {
      const std::lock_guard<std::mutex> lock(PopplerMutex());
      std::unique_ptr<poppler::document> doc = OpenDocument(path);
      if (!doc || doc->pages() < 1) return {};
      const std::unique_ptr<poppler::page> page(doc->create_page(0));
      if (!page) return {};
      const poppler::rectf media = page->page_rect(poppler::media_box);
      const poppler::rectf crop = page->page_rect(poppler::crop_box);
      const poppler::page::orientation_enum turn = page->orientation();
      const bool sideways = turn == poppler::page::landscape || turn == poppler::page::seascape;
      const double pageWidth = sideways ? media.height() : media.width();
      const double pageHeight = sideways ? media.width() : media.height();
      if (!(pageWidth > 0 && pageHeight > 0) || !std::isfinite(pageWidth) ||
          !std::isfinite(pageHeight)) {
        return {};
      }
      const double scale = std::min(kBoxWidth / pageWidth, kBoxHeight / pageHeight);
      const double pixelsPerPdfPoint = scale * kPixelsPerPoint;
      width = std::max(1, static_cast<int>(std::lround(pageWidth * pixelsPerPdfPoint)));
      height = std::max(1, static_cast<int>(std::lround(pageHeight * pixelsPerPdfPoint)));
      dpi = 72.0 * pixelsPerPdfPoint;
      // The whole media box, not clipped to the crop box: bleed, crop marks and a wrapped
      // cover's spine are part of what the book looks like. The page's own turn is added by
      // poppler.
      const bool cropIsMedia = crop.x() == media.x() && crop.y() == media.y() &&
                               crop.width() == media.width() && crop.height() == media.height();
      if (cropIsMedia) {
        rgb = DrawPage(*page, dpi, width, height);
        if (rgb.empty()) return {};
      }
    }
    if (rgb.empty()) rgb = RasterisePage(path, dpi, width, height);
    if (rgb.empty()) return {};
    return EncodeBmp(rgb.data(), width, height, width * 3);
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
    if (std::unique_ptr<poppler::document> doc = OpenDocument(path)) {
      drawable = doc->pages() > 0;
      for (const std::string& key : doc->info_keys()) {
        const std::string name = AsciiLower(key);
        if (name != "title" && name != "author" && name != "subject") continue;
        // Any other kind of value than a text reads as nothing.
        const std::string text = DecodePdfText(RawPdfText(doc->info_key(key)));
        if (name == "title") {
          book.title = text;
        } else if (name == "author") {
          book.author = text;
        } else {
          subject = CleanDescription(text);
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
