#include "import/epub_reader.h"

#include <algorithm>
#include <list>
#include <optional>
#include <vector>

#include "import/genre_inference.h"
#include "import/text_normalise.h"
#include "import/zip_xml.h"

namespace quillery {

namespace {

bool IsNamed(const XmlNode& node, std::string_view name) {
  return AsciiLower(node.name) == name;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<XmlDocument> ReadZipXml(const std::string& path, const std::string& entry) {
  const std::string text = ReadZipText(path, entry);
  if (text.empty()) return std::nullopt;
  return ParseXml(text);
}

// The documents of one EPUB, each read and parsed at most once. The metadata and the cover
// both start from the container and the package document; every archive opening costs a walk
// over the whole central directory, so reading them twice would nearly double a book's time.
class EpubDocuments {
 public:
  explicit EpubDocuments(const std::string& path) : path_(path) {}
  const std::string& path() const { return path_; }
  const std::optional<XmlDocument>& container() {
    if (!containerRead_) {
      container_ = ReadZipXml(path_, "META-INF/container.xml");
      containerRead_ = true;
    }
    return container_;
  }
  // Documents are kept by the path as asked for, so a later request with the same text gets
  // the same document without opening the archive again.
  const std::optional<XmlDocument>& package(const std::string& entry) {
    for (const auto& [name, doc] : packages_)
      if (name == entry) return doc;
    packages_.emplace_back(entry, ReadZipXml(path_, entry));
    return packages_.back().second;
  }

 private:
  std::string path_;
  bool containerRead_ = false;
  std::optional<XmlDocument> container_;
  std::list<std::pair<std::string, std::optional<XmlDocument>>> packages_;
};

// The children of the container's root named rootfiles, and of each its rootfile children.
template <typename Visit>
void ForEachRootfiles(const XmlDocument& container, Visit visit) {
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
  if (!subject.empty()) subject = InferGenre(subject);
  if (!book.identifier.empty()) SplitIsbn(book);
}

std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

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
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') ++i;
  }

  // Covers are often referenced as «../images/cover.jpg» from a package inside a folder; the
  // reference is a URL path, so its dot segments and escapes are resolved like one.
  std::vector<std::string_view> segments;
  const std::string_view whole(collapsed);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = whole.find('/', start);
    const std::string_view segment =
        whole.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (segment == "..") {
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
  return PercentDecode(resolved);
}

namespace {

std::string FindCover(EpubDocuments& documents) {
  const std::string& path = documents.path();
  std::vector<std::string> candidates;
  if (const auto& container = documents.container()) {
    ForEachRootfiles(*container, [&](int rootfiles) {
      for (int n = container->node(rootfiles).firstChild; n != kNoNode;
           n = container->node(n).nextSibling)
        if (IsNamed(container->node(n), "rootfile"))
          candidates.push_back(container->attribute(n, "full-path"));
    });
  }
  if (candidates.empty()) {
    for (const std::string& entry : ListZipEntries(path)) {
      std::string key = LowerCase(entry);
      if (EndsWith(key, ".opf")) candidates.push_back(std::move(key));
    }
  }

  std::string coverId, definite, nameHint, guideReference, packagePath;
  for (const std::string& candidate : candidates) {
    const auto& package = documents.package(candidate);
    if (!package) continue;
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
        if (Contains(properties, "cover")) {
          definite = href;
          break;
        }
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
  if (!reference.empty()) return ResolveCoverPath(packagePath, reference);

  static constexpr std::string_view kImageEndings[] = {".jpg",  ".jpeg", ".png", ".webp",
                                                       ".jfif", ".bmp",  ".svg"};
  std::string firstImage;
  for (const std::string& entry : ListZipEntries(path)) {
    std::string key = LowerCase(entry);
    std::replace(key.begin(), key.end(), '\\', '/');
    const bool image = std::any_of(std::begin(kImageEndings), std::end(kImageEndings),
                                   [&](std::string_view e) { return EndsWith(key, e); });
    if (!image) continue;
    if (Contains(key, "cover") || Contains(key, "front")) return entry;
    if (firstImage.empty()) firstImage = entry;
  }
  return firstImage;
}

}  // namespace

std::string FindEpubCover(const std::string& path) {
  EpubDocuments documents(path);
  return FindCover(documents);
}

void ReadEpub(const std::string& path, BookMetadata& book) {
  std::string subject;
  EpubDocuments documents(path);
  ReadPackageMetadata(documents, book, subject);
  const std::string cover = FindCover(documents);
  if (!cover.empty()) {
    if (auto bytes = ReadZipEntry(path, cover)) book.coverBytes = std::move(*bytes);
  }
  book.genre = subject;
}

}  // namespace quillery
