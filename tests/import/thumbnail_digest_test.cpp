// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail bytes must not move when the decoders or the resampler are made faster: every
// stored catalogue shows them, and a re-import must find the same text. The table below holds
// the digest of each thumbnail as the code made it when the table was written, keyed by the
// digest of the cover bytes (so a reader that picks another cover skips its entry rather than
// failing here: that change is the reader's, and its own tests say so).
//
// QUILLERY_PRINT_THUMBNAIL_DIGESTS=1 prints the table for the current code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imaging/thumbnails.h"
#include "import/book_metadata.h"
#include "import/comic_reader.h"
#include "import/epub_reader.h"
#include "import/import_file.h"
#include "import/kindle_reader.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::Bytes;

std::uint64_t Fnv1a(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string Hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Cover {
  std::string name;
  Bytes bytes;
};

// The cover of every EPUB, CBZ, MOBI and AZW3 of the corpus, as the readers find it, and covers
// of every PNG form the decoder handles, large enough to be redrawn and small enough not to be.
std::vector<Cover> Covers() {
  std::vector<Cover> out;
  namespace fs = std::filesystem;
  struct Folder {
    const char* name;
    void (*read)(const std::string&, BookMetadata&);
  };
  for (const Folder f : {Folder{"epub", ReadEpub}, Folder{"cbz", ReadComicArchive},
                         Folder{"mobi", ReadKindle}, Folder{"azw3", ReadKindle}}) {
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(test::CorpusDir() + f.name)) {
      paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
      BookMetadata book;
      book.type = f.name;
      f.read(path, book);
      if (!book.coverBytes.empty()) {
        out.push_back({fs::path(path).filename().string(), std::move(book.coverBytes)});
      }
    }
  }
  struct Form {
    const char* name;
    int channels;
    test::PngOptions options;
  };
  const Form forms[] = {
      {"rgb", 3, {}},
      {"rgba", 4, {.channels = 4}},
      {"gray", 1, {.channels = 1}},
      {"gray+alpha", 2, {.channels = 2}},
      {"palette", 3, {.palette = true}},
      {"palette+tRNS", 4, {.channels = 4, .palette = true}},
      {"16-bit rgb", 3, {.bitDepth = 16}},
      {"16-bit rgba", 4, {.channels = 4, .bitDepth = 16}},
      {"interlaced rgb", 3, {.interlaced = true}},
      {"interlaced rgba", 4, {.channels = 4, .interlaced = true}},
      {"interlaced gray", 1, {.channels = 1, .interlaced = true}},
  };
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{613, 901}, Size{150, 97}, Size{181, 3}, Size{7, 430}}) {
    const Bytes rgb = test::PhotoRgb(s.w, s.h, 7);
    for (const Form& form : forms) {
      Bytes pixels;
      for (std::size_t i = 0; i < rgb.size(); i += 3) {
        const std::uint8_t a = static_cast<std::uint8_t>((i * 7 / 3) % 256);
        switch (form.channels) {
          case 1:
            pixels.push_back(rgb[i + 1]);
            break;
          case 2:
            pixels.insert(pixels.end(), {rgb[i + 1], a});
            break;
          case 3:
            pixels.insert(pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2]});
            break;
          default:
            pixels.insert(pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2], a});
            break;
        }
      }
      // A palette holds at most 256 colours: quantise for those forms.
      if (form.options.palette) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
          pixels[i] = static_cast<std::uint8_t>(pixels[i] &
                                                (form.channels == 4 && i % 4 == 3 ? 0x80 : 0xC0));
        }
      }
      out.push_back(
          {std::string("png ") + form.name + " " + std::to_string(s.w) + "x" + std::to_string(s.h),
           test::WritePng(pixels, s.w, s.h, form.options)});
    }
  }
  return out;
}

// cover digest -> thumbnail digest ("-" for no thumbnail), as made before the PNG decoder moved
// to libspng. The names are only for the reader of this table.
const std::map<std::string, std::string> kExpected = {
#include "thumbnail_digests.inc"
};

TEST(ThumbnailDigests, UnchangedOnTheCorpusAndEveryPngForm) {
  QUILLERY_NEEDS_CORPUS();
  const bool print = std::getenv("QUILLERY_PRINT_THUMBNAIL_DIGESTS") != nullptr;
  int compared = 0, png = 0;
  for (const Cover& c : Covers()) {
    const std::optional<std::string> text = MakeThumbnail(c.bytes);
    const std::string got = text ? Hex(Fnv1a(text->data(), text->size())) : "-";
    const std::string key = Hex(Fnv1a(c.bytes.data(), c.bytes.size()));
    if (print)
      std::printf("    {\"%s\", \"%s\"},  // %s\n", key.c_str(), got.c_str(), c.name.c_str());
    const auto it = kExpected.find(key);
    if (it == kExpected.end()) continue;
    EXPECT_EQ(got, it->second) << c.name;
    ++compared;
    if (c.bytes.size() > 8 && c.bytes[1] == 'P' && c.bytes[2] == 'N' && c.bytes[3] == 'G') ++png;
  }
  if (!print) {
    // The corpus covers and the generated forms are all there: nothing was compared by accident
    // of a changed table.
    EXPECT_GE(compared, static_cast<int>(kExpected.size()) - 5);
    EXPECT_GE(png, 44);
  }
}

// The PDF covers are drawn by the page helper and made into thumbnails from what it sends
// back, so the check goes through the whole preparation of each corpus PDF, keyed by file name.
const std::map<std::string, std::string> kExpectedPdf = {
#include "pdf_thumbnail_digests.inc"
};

TEST(ThumbnailDigests, UnchangedOnTheCorpusPdfs) {
  QUILLERY_NEEDS_CORPUS();
  const bool print = std::getenv("QUILLERY_PRINT_THUMBNAIL_DIGESTS") != nullptr;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(test::CorpusDir() + "pdf")) {
    paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  int compared = 0;
  for (const std::string& path : paths) {
    const PreparedBook prepared = PrepareBook(path);
    const std::string got = prepared.thumbnail
                                ? Hex(Fnv1a(prepared.thumbnail->data(), prepared.thumbnail->size()))
                                : "-";
    const std::string name = std::filesystem::path(path).filename().string();
    if (print) std::printf("    {\"%s\", \"%s\"},\n", name.c_str(), got.c_str());
    const auto it = kExpectedPdf.find(name);
    if (it == kExpectedPdf.end()) continue;
    EXPECT_EQ(got, it->second) << name;
    ++compared;
  }
  if (!print) {
    EXPECT_EQ(compared, static_cast<int>(kExpectedPdf.size()));
  }
}

}  // namespace
}  // namespace quillery
