// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/epub_reader.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "import/genre_inference.h"
#include "import/isbn.h"
#include "import/text_decoding.h"
#include "import/text_normalise.h"
#include "import/xml_tree.h"
#include "import/zip_archive.h"
#include "text/ascii.h"
#include "text/letter_case.h"

namespace quillery {

namespace {

bool IsNamed(const XmlNode& node, std::string_view name) { return AsciiLower(node.name) == name; }

// The size test comes first because the unsigned subtraction would wrap around for a text shorter
// than the suffix.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An empty text, which is also what an entry that was not found or not read leaves behind, gives
// no document without calling the parser.
std::optional<XmlDocument> ParseText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return ParseXml(text);
}

// The documents of one EPUB, each read and parsed at most once, from one walk over the
// archive: the container and every ".opf" entry come together. Reading the archive again for
// each rootfile or package candidate would make a book with thousands of them take time
// quadratic in their number.
class EpubDocuments {
 public:
  // Only a reference is kept, so the archive must outlive this object.
  explicit EpubDocuments(ZipArchive& archive) : archive_(archive) {}

  // Every entry in archive order.
  const std::deque<ZipEntry>& entries() { return archive_.entries(); }

  const std::optional<XmlDocument>& container() {
    load();
    // The flag is separate from container_ because an empty result is a valid outcome. Without it,
    // a second call would parse the text already given away below and replace a good document with
    // nothing.
    if (!containerParsed_) {
      container_ = ParseText(containerText_);
      std::string().swap(containerText_);
      containerParsed_ = true;
    }
    return container_;
  }

  // The tree of one package document at a time: a request for another entry drops the tree
  // before the next is built, so a book naming dozens of package documents never holds more
  // than one (a small document can expand to tens of megabytes of tree). Texts stay, so an
  // entry asked for again is parsed again, not read again; a book that keeps asking runs out of
  // parsing budget and gets no more documents.
  const std::optional<XmlDocument>& package(const std::string& entry) {
    load();
    const std::string key = ZipPathKey(entry);
    if (slotKey_ && *slotKey_ == key) return slot_;
    slot_.reset();
    slotKey_ = key;
    const std::string* text = nullptr;
    std::string read;
    if (auto held = texts_.find(key); held != texts_.end()) {
      text = &held->second;
    } else if (extraReads_ < kMaxExtraReads) {
      // A package document whose name does not end in ".opf", or one beyond what the first
      // walk holds: read on its own, a few times per book at most.
      if (const auto index = archive_.find(entry)) {
        ++extraReads_;
        read = archive_.readText(*index, kMaxXmlDocumentBytes);
        const auto size = static_cast<std::int64_t>(read.size());
        if (held_ + size <= kMaxHeldBytes) {
          held_ += size;
          text = &texts_.emplace(key, std::move(read)).first->second;
        } else {
          text = &read;
        }
      }
    }
    if (!text) return slot_;
    parsed_ += static_cast<std::int64_t>(text->size());
    if (parsed_ > kMaxParsedBytes) return slot_;
    slot_ = ParseText(*text);
    return slot_;
  }

 private:
  // Package documents held from the first walk, all together; the rest are read when asked for.
  static constexpr std::int64_t kMaxHeldBytes = 2 * kMaxXmlDocumentBytes;
  static constexpr int kMaxExtraReads = 4;
  // Parsing work a book may cost, counted in text bytes handed to the parser.
  static constexpr std::int64_t kMaxParsedBytes = 8 * kMaxXmlDocumentBytes;

  // Reads each document as the listing reaches it, so the archive is walked once.
  void load() {
    if (loaded_) return;
    loaded_ = true;
    std::int64_t held = 0;
    bool containerSeen = false;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; const ZipEntry* entry = archive_.entry(i); ++i) {
      const std::string& key = entry->key;
      if (!seen.insert(key).second) continue;  // only the first of a path counts
      const bool isContainer = !containerSeen && key == "meta-inf/container.xml";
      std::int64_t most = 0;
      if (isContainer) {
        containerSeen = true;
        most = kMaxXmlDocumentBytes;
      } else if (EndsWith(key, ".opf") && held < kMaxHeldBytes) {
        most = std::min(kMaxXmlDocumentBytes, kMaxHeldBytes - held);
      }
      if (most <= 0) continue;
      const auto bytes = archive_.read(i, most);
      if (!bytes) continue;
      held += static_cast<std::int64_t>(bytes->size());
      if (!isContainer) held_ = held;
      std::string text = DecodeTextUpToZero(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (isContainer) {
        containerText_ = std::move(text);
      } else {
        texts_.emplace(key, std::move(text));
      }
    }
  }

  ZipArchive& archive_;
  bool loaded_ = false;
  std::string containerText_;
  bool containerParsed_ = false;
  std::optional<XmlDocument> container_;
  std::unordered_map<std::string, std::string> texts_;
  std::int64_t held_ = 0;  // bytes of package texts in texts_
  std::optional<std::string> slotKey_;
  std::optional<XmlDocument> slot_;
  std::int64_t parsed_ = 0;
  int extraReads_ = 0;
};

// The children of the container's root named rootfiles, and of each its rootfile children.
template <typename Visit>
void ForEachRootfiles(const XmlDocument& container, Visit visit) {
  // Every matching child is visited, so a visitor that wants just one must settle that itself.
  for (int n = container.node(container.root()).firstChild; n != kNoNode;
       n = container.node(n).nextSibling)
    if (IsNamed(container.node(n), "rootfiles")) visit(n);
}

// Fills the text fields; gives the subject (as a genre by now) back. Stops at the first thing
// that is missing, keeping what it has read.
void ReadPackageMetadata(EpubDocuments& documents, BookMetadata& book, std::string& subject) {
  const auto& container = documents.container();
  if (!container) return;
  std::string packagePath;
  ForEachRootfiles(*container, [&](int rootfiles) {
    for (int n = container->node(rootfiles).firstChild; n != kNoNode;
         n = container->node(n).nextSibling) {
      if (IsNamed(container->node(n), "rootfile")) {
        packagePath = container->attribute(n, "full-path");
        // This leaves only the inner loop. If two rootfiles blocks give «a.opf» and «b.opf», the
        // later one, «b.opf», is kept.
        break;
      }
    }
  });
  if (packagePath.empty()) return;
  const auto& package = documents.package(packagePath);
  if (!package) return;
  const int metadata = FindElement(*package, package->root(), "metadata");
  if (metadata == kNoNode) return;

  const auto read = [&](std::string_view name) {
    return FindElementText(*package, metadata, name);
  };
  book.title = read("title");
  book.author = read("creator");
  book.publisher = read("publisher");
  book.description = read("description");
  subject = read("subject");
  book.language = read("language");
  book.identifier = read("identifier");
  book.isbn = read("isbn");
  book.rights = read("rights");
  book.copyright = read("copyright");
  book.date = read("date");

  if (!book.description.empty()) book.description = CleanDescription(book.description);
  if (!book.language.empty()) book.language = LanguageName(book.language);
  // «Space opera» becomes «Science Fiction», while a subject without a known keyword, such as
  // «Cooking», comes back as it is.
  if (!subject.empty()) subject = InferGenre(subject);
  // Takes the whole record, so it runs after both the identifier and the isbn have been read.
  if (!book.identifier.empty()) SplitIsbn(book);
}

// Decodes in one pass: «a%20b» gives «a b» (2 * 16 + 0 = 32, a space), and «%2520» gives «%20»,
// not a space. A "%" without two hex digits after it is copied as it stands.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// From «OEBPS/content.opf», the reference «../images/my%20cover.jpg» is joined to
// «OEBPS/../images/my%20cover.jpg», reduced to «images/my%20cover.jpg» and decoded to «images/my
// cover.jpg».
std::string ResolveCoverPath(std::string_view packagePath, std::string_view reference) {
  const std::size_t slash = packagePath.rfind('/');
  std::string joined(slash == std::string_view::npos ? std::string_view()
                                                     : packagePath.substr(0, slash + 1));
  joined += reference;
  std::replace(joined.begin(), joined.end(), '\\', '/');

  std::string collapsed;
  collapsed.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    collapsed += joined[i];
    // Each pair of slashes becomes one, from left to right: «a//b» gives «a/b», and three in a row
    // leave two.
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') ++i;
  }

  // Covers are often referenced as «../images/cover.jpg» from a package inside a folder; the
  // reference is a URL path, so its dot segments and escapes are resolved like one.
  std::vector<std::string_view> segments;
  // The segments are views into this text, so it must not change until they are joined again.
  const std::string_view whole(collapsed);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = whole.find('/', start);
    const std::string_view segment =
        whole.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (segment == "..") {
      // A ".." with nothing before it is dropped, so «../../x.jpg» in a top-level package gives
      // «x.jpg».
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();  // «a/..» names the folder: keep the trailing "/"
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string resolved;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) resolved += '/';
    resolved += segments[i];
  }
  // Decoding comes last, so an escaped slash or dot is part of a name and does not act as a
  // separator or dot segment.
  return PercentDecode(resolved);
}

namespace {

// Sources rank in this order: a manifest item marked as the cover, an item whose href hints at
// one, the guide's reference, an archive image with a telling name, and last the first image of
// all.
std::string FindCover(EpubDocuments& documents) {
  std::vector<std::string> candidates;
  if (const auto& container = documents.container()) {
    ForEachRootfiles(*container, [&](int rootfiles) {
      for (int n = container->node(rootfiles).firstChild; n != kNoNode;
           n = container->node(n).nextSibling)
        if (IsNamed(container->node(n), "rootfile"))
          candidates.push_back(container->attribute(n, "full-path"));
    });
  }
  // Used only when the container is absent, unparsable or lists no rootfile.
  if (candidates.empty()) {
    for (const ZipEntry& entry : documents.entries()) {
      std::string key = LowerCase(entry.path);
      if (EndsWith(key, ".opf")) candidates.push_back(std::move(key));
    }
  }

  std::string coverId, definite, nameHint, guideReference, packagePath;
  for (const std::string& candidate : candidates) {
    const auto& package = documents.package(candidate);
    if (!package) continue;
    // The reference is relative to the package it came from. The loop ends at the first package
    // that yields one, so this path still belongs to it afterwards.
    packagePath = candidate;
    const XmlDocument& doc = *package;
    const int root = doc.root();
    const int metadata = FindElement(doc, root, "metadata");
    const int manifest = FindElement(doc, root, "manifest");
    const int guide = FindElement(doc, root, "guide");

    if (metadata != kNoNode) {
      for (int n = doc.node(metadata).firstChild; n != kNoNode; n = doc.node(n).nextSibling) {
        if (doc.node(n).name != "meta") continue;
        if (AsciiLower(doc.attribute(n, "name")) == "cover" ||
            AsciiLower(doc.attribute(n, "property")) == "cover-image")
          coverId = TrimSpaces(doc.attribute(n, "content"));
      }
    }
    if (manifest != kNoNode) {
      for (int n = doc.node(manifest).firstChild; n != kNoNode; n = doc.node(n).nextSibling) {
        if (doc.node(n).name != "item") continue;
        const std::string id = LowerCase(doc.attribute(n, "id"));
        const std::string href = doc.attribute(n, "href");
        const std::string properties = AsciiLower(doc.attribute(n, "properties"));
        if (!coverId.empty() && LowerCase(coverId) == id) {
          definite = href;
          break;
        }
        // A substring test, since properties is a list such as «cover-image svg». Items are taken
        // in document order, so one marked this way wins over a later item with the matching id.
        if (Contains(properties, "cover")) {
          definite = href;
          break;
        }
        // Only the first hint is kept, and the loop goes on because a later item may still be
        // definite.
        if (nameHint.empty()) {
          const std::string lowerHref = LowerCase(href);
          if (Contains(lowerHref, "cover") || Contains(lowerHref, "front")) nameHint = href;
        }
      }
    }
    if (definite.empty() && guide != kNoNode) {
      for (int n = doc.node(guide).firstChild; n != kNoNode; n = doc.node(n).nextSibling) {
        if (doc.node(n).name == "reference" && AsciiLower(doc.attribute(n, "type")) == "cover") {
          guideReference = doc.attribute(n, "href");
          break;
        }
      }
    }
    if (!definite.empty() || !nameHint.empty() || !guideReference.empty()) break;
  }

  const std::string& reference =
      !definite.empty() ? definite : (!nameHint.empty() ? nameHint : guideReference);
  // Any reference from a package ends the search here; the image scan below runs only when none
  // was found.
  if (!reference.empty()) return ResolveCoverPath(packagePath, reference);

  static constexpr std::string_view kImageEndings[] = {".jpg",  ".jpeg", ".png", ".webp",
                                                       ".jfif", ".bmp",  ".svg"};
  std::string firstImage;
  for (const ZipEntry& entry : documents.entries()) {
    const std::string& key = entry.key;
    const bool image = std::any_of(std::begin(kImageEndings), std::end(kImageEndings),
                                   [&](std::string_view e) { return EndsWith(key, e); });
    if (!image) continue;
    // The whole path is tested, folders included. With «a.png» before «img/front.jpg», the second
    // is returned, and «a.png» only if no such name exists.
    if (Contains(key, "cover") || Contains(key, "front")) return entry.path;
    if (firstImage.empty()) firstImage = entry.path;
  }
  return firstImage;
}

}  // namespace

std::string FindEpubCover(ZipArchive& archive) {
  EpubDocuments documents(archive);
  return FindCover(documents);
}

std::string FindEpubCover(const std::string& path) {
  ZipArchive archive(path);
  return FindEpubCover(archive);
}

void ReadEpub(ZipArchive& archive, BookMetadata& book) {
  std::string subject;
  EpubDocuments documents(archive);
  ReadPackageMetadata(documents, book, subject);
  const std::string cover = FindCover(documents);
  if (!cover.empty()) {
    if (const auto index = archive.find(cover)) {
      // The record's cover is replaced only after a successful read; otherwise coverBytes keeps
      // what it had.
      if (auto bytes = archive.read(*index)) book.coverBytes = std::move(*bytes);
    }
  }
  // Assigned even when the metadata was missing, in which case the genre becomes empty, unlike the
  // other text fields, which are then left untouched.
  book.genre = subject;
}

void ReadEpub(const std::string& path, BookMetadata& book) {
  ZipArchive archive(path);
  ReadEpub(archive, book);
}

}  // namespace quillery
