#include "import/pdf_reader.h"

#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "import/pdf_page_process.h"
#include "import/text_normalise.h"

namespace quillery {
namespace {

// The thumbnail box in points, and the pixels per point of a high-density screen, so that the
// 180-pixel thumbnail made from the image still has every pixel it needs.
constexpr double kBoxWidth = 120.0;
constexpr double kBoxHeight = 180.0;
constexpr double kPixelsPerPoint = 2.0;

// Poppler reports every damaged object of a damaged file on stderr; an import of a large
// library would bury the user's terminal in them. Nothing it says changes what we store.
void SilencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  });
}

// The value as UTF-8, up to its first U+0000: some producers store the C terminator inside the
// string, and a zero byte would end the catalogue's SQL text in the middle of the statement.
std::string ToUtf8(const poppler::ustring& text) {
  if (text.empty()) return {};
  const poppler::byte_array bytes = text.to_utf8();
  std::string out(bytes.begin(), bytes.end());
  const std::size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string TodayLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The rendered page as PNG, composited on white; empty when it cannot be encoded.
std::vector<std::uint8_t> EncodePng(const poppler::image& picture) {
  const int width = picture.width();
  const int height = picture.height();
  if (width <= 0 || height <= 0 || picture.format() != poppler::image::format_argb32) return {};
  const char* pixels = picture.const_data();
  const int stride = picture.bytes_per_row();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Native 32-bit ARGB, as poppler hands it out, premultiplied by alpha.
      const auto* p = reinterpret_cast<const std::uint8_t*>(pixels + y * stride + x * 4);
      std::uint32_t argb;
      std::memcpy(&argb, p, 4);
      const std::uint32_t alpha = argb >> 24;
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = (argb >> (16 - 8 * c)) & 0xFF;
        out[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, v + (255 - alpha)));
      }
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // Decoded once right after, never stored: speed matters more than size.
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr)) return {};
  png.resize(size);
  return png;
}

// The first page's media box, turned as the page says, drawn to fit the thumbnail box.
std::vector<std::uint8_t> RenderFirstPage(const poppler::document& doc) {
  std::unique_ptr<poppler::page> page(doc.create_page(0));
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
  const int width = std::max(1, static_cast<int>(std::lround(pageWidth * pixelsPerPdfPoint)));
  const int height = std::max(1, static_cast<int>(std::lround(pageHeight * pixelsPerPdfPoint)));

  // Poppler draws the crop box; the slice is placed so that the picture covers the media box
  // instead, the crop box's corner sitting where it lies on the turned page.
  const double left = crop.left() - media.left();
  const double right = media.right() - crop.right();
  const double bottom = crop.top() - media.top();  // poppler's rectf: top is the lower y
  const double top = media.bottom() - crop.bottom();
  double dx = left, dy = top;
  switch (turn) {
    case poppler::page::landscape: dx = bottom; dy = left; break;
    case poppler::page::upside_down: dx = right; dy = bottom; break;
    case poppler::page::seascape: dx = top; dy = right; break;
    default: break;
  }
  const int sliceX = static_cast<int>(std::lround(-dx * pixelsPerPdfPoint));
  const int sliceY = static_cast<int>(std::lround(-dy * pixelsPerPdfPoint));

  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  const double dpi = 72.0 * pixelsPerPdfPoint;
  const poppler::image picture =
      renderer.render_page(page.get(), dpi, dpi, sliceX, sliceY, width, height);
  if (!picture.is_valid()) return {};
  return EncodePng(picture);
}

}  // namespace

std::vector<std::uint8_t> RenderPdfFirstPage(const std::string& path) {
  SilencePoppler();
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc || doc->is_locked() || doc->pages() <= 0) return {};
    return RenderFirstPage(*doc);
  } catch (...) {
    return {};
  }
}

void ReadPdf(const std::string& path, BookMetadata& book) {
  SilencePoppler();
  std::string subject;
  std::vector<std::uint8_t> cover;
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (doc && !doc->is_locked()) {
      for (const std::string& key : doc->info_keys()) {
        const std::string name = LowerAscii(key);
        if (name == "title") {
          book.title = ToUtf8(doc->info_key(key));
        } else if (name == "author") {
          book.author = ToUtf8(doc->info_key(key));
        } else if (name == "subject") {
          subject = CleanDescription(ToUtf8(doc->info_key(key)));
        }
      }
      if (doc->pages() > 0) cover = RenderPdfFirstPageBounded(path);
    }
  } catch (...) {
    // Poppler and the standard library may throw on damaged or huge files; the book then
    // keeps what was read so far.
  }
  book.description = subject;
  book.publisher = "Unknown";
  book.genre = "Unknown";
  book.date = TodayLocal();
  if (!cover.empty()) book.coverBytes = std::move(cover);
}

}  // namespace quillery
