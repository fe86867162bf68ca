#include "import/zip_xml.h"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "catalog/utf8.h"

namespace quillery {

namespace {

// Real package documents and ComicInfo files nest a handful of levels and hold a few thousand
// elements; these bounds are far above that and keep a hostile document from costing more than
// a few tens of megabytes.
constexpr int kMaxXmlDepth = 1000;
constexpr std::size_t kMaxXmlElements = 250000;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// libarchive converts entry names through the calling thread's locale; under the plain "C"
// locale every non-ASCII name would be lost. This thread reads archives in C.UTF-8 while the
// guard lives, leaving the process locale and other threads alone.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    if (const locale_t utf8 = UnicodeCtypeLocale()) previous_ = uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_) uselocale(previous_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Opens a ZIP archive for reading entries in the order they are stored; nullptr on failure.
struct archive* OpenZip(const std::string& path) {
  struct archive* a = archive_read_new();
  if (!a) return nullptr;
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    archive_read_free(a);
    return nullptr;
  }
  return a;
}

// The entry's path in UTF-8 as stored; names that libarchive cannot convert fall back to the
// raw form so that a strange name never hides the entries after it.
std::string EntryPath(struct archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return DecodeText(raw);
  return {};
}

// Reads the current entry whole, never more than the size its header gives (a header can lie)
// and never more than kMaxZipEntryBytes.
std::optional<std::vector<std::uint8_t>> ReadCurrentEntry(struct archive* a,
                                                          struct archive_entry* entry,
                                                          std::int64_t most = kMaxZipEntryBytes) {
  std::int64_t limit = std::min(most, kMaxZipEntryBytes);
  if (archive_entry_size_is_set(entry)) {
    const std::int64_t declared = archive_entry_size(entry);
    if (declared <= 0 || declared > limit) return std::nullopt;
    limit = declared;
  }
  std::vector<std::uint8_t> bytes;
  // Grow with what is really decompressed rather than trusting the header for the first
  // allocation beyond a modest size.
  bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 4 * 1024 * 1024)));
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const la_ssize_t got = archive_read_data(a, chunk.data(), chunk.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (static_cast<std::int64_t>(bytes.size()) + got > limit) return std::nullopt;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = UnicodeCtypeLocale();
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += LowerAscii(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (locale) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    AppendUtf8(out, cp);
    i += len;
  }
  return out;
}

std::string TrimSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

bool SameZipPath(std::string_view a, std::string_view b) {
  const auto isAscii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  };
  const auto slash = [](char c) { return c == '\\' ? '/' : c; };
  if (isAscii(a) && isAscii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (LowerAscii(slash(a[i])) != LowerAscii(slash(b[i]))) return false;
    return true;
  }
  // Letters beyond ASCII can change their byte length when lower-cased.
  std::string x = LowerCase(a), y = LowerCase(b);
  std::replace(x.begin(), x.end(), '\\', '/');
  std::replace(y.begin(), y.end(), '\\', '/');
  return x == y;
}

std::string DecodeText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  // Older tools wrote package and ComicInfo documents in the Windows code page while leaving
  // the UTF-8 declaration in place. Read as UTF-8 those bytes would be lost or break the
  // parse; Windows-1252 maps every byte, so the titles and names survive as their authors saw
  // them.
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      out += ch;
    else if (c < 0xA0)
      AppendUtf8(out, Cp1252Character(c));
    else
      AppendUtf8(out, c);
  }
  return out;
}

namespace {

std::optional<std::vector<std::uint8_t>> ReadEntryUpTo(const std::string& archivePath,
                                                       const std::string& entryPath,
                                                       std::int64_t most) {
  const Utf8LocaleScope utf8;
  struct archive* a = OpenZip(archivePath);
  if (!a) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  struct archive_entry* entry;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    if (SameZipPath(EntryPath(entry), entryPath)) {
      result = ReadCurrentEntry(a, entry, most);
      break;  // a later entry with the same path is never tried
    }
  }
  archive_read_free(a);
  return result;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadZipEntry(const std::string& archivePath,
                                                      const std::string& entryPath) {
  return ReadEntryUpTo(archivePath, entryPath, kMaxZipEntryBytes);
}

std::string ZipBytesAsText(const std::vector<std::uint8_t>& bytes) {
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const void* zero = std::memchr(data, 0, bytes.size());
  const std::size_t length =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : bytes.size();
  return DecodeText(std::string_view(data, length));
}

std::string ReadZipText(const std::string& archivePath, const std::string& entryPath) {
  const auto bytes = ReadEntryUpTo(archivePath, entryPath, kMaxXmlDocumentBytes);
  if (!bytes) return {};
  return ZipBytesAsText(*bytes);
}

bool ScanZip(const std::string& archivePath,
             const std::function<std::int64_t(const std::string& path)>& want,
             const std::function<bool(const std::string& path,
                                      std::optional<std::vector<std::uint8_t>> bytes)>& take) {
  const Utf8LocaleScope utf8;
  struct archive* a = OpenZip(archivePath);
  if (!a) return false;
  struct archive_entry* entry;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    const std::string path = EntryPath(entry);
    const std::int64_t most = want(path);
    if (most <= 0) continue;
    if (!take(path, ReadCurrentEntry(a, entry, most))) break;
  }
  archive_read_free(a);
  return true;
}

std::string ZipPathKey(std::string_view path) {
  std::string key = LowerCase(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

std::vector<std::string> ListZipEntries(const std::string& archivePath) {
  std::vector<std::string> paths;
  const Utf8LocaleScope utf8;
  struct archive* a = OpenZip(archivePath);
  if (!a) return paths;
  struct archive_entry* entry;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    paths.push_back(EntryPath(entry));
  }
  archive_read_free(a);
  return paths;
}

// ---------------------------------------------------------------------------------------------

std::string XmlDocument::attribute(int index, std::string_view name) const {
  for (const auto& [key, value] : node(index).attributes)
    if (key == name) return value;
  return {};
}

namespace {

struct XmlBuilder {
  XML_Parser parser = nullptr;
  XmlDocument doc;
  std::vector<int> open;       // the elements not yet closed, innermost last
  std::vector<int> lastChild;  // the last child so far of each open element
  bool tooBig = false;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<XmlBuilder*>(data);
  if (b->open.size() >= static_cast<std::size_t>(kMaxXmlDepth) ||
      b->doc.nodes.size() >= kMaxXmlElements) {
    b->tooBig = true;
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  const int index = static_cast<int>(b->doc.nodes.size());
  XmlNode node;
  node.name = name;
  for (const XML_Char** a = attrs; a && a[0]; a += 2) node.attributes.emplace_back(a[0], a[1]);
  if (!b->open.empty()) {
    node.parent = b->open.back();
    int& last = b->lastChild.back();
    if (last == kNoNode)
      b->doc.nodes[static_cast<std::size_t>(node.parent)].firstChild = index;
    else
      b->doc.nodes[static_cast<std::size_t>(last)].nextSibling = index;
    last = index;
  }
  b->doc.nodes.push_back(std::move(node));
  b->open.push_back(index);
  b->lastChild.push_back(kNoNode);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<XmlBuilder*>(data);
  if (b->open.empty()) return;
  b->open.pop_back();
  b->lastChild.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* b = static_cast<XmlBuilder*>(data);
  if (b->open.empty() || length <= 0) return;
  b->doc.nodes[static_cast<std::size_t>(b->open.back())].text.append(
      text, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<XmlDocument> ParseXml(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(kMaxZipEntryBytes)) return std::nullopt;
  XmlBuilder b;
  // One node per start tag at most: reserving up front spares the moves of a growing array.
  const auto tags = static_cast<std::size_t>(std::count(text.begin(), text.end(), '<'));
  b.doc.nodes.reserve(std::min(tags, kMaxXmlElements));
  // The text is UTF-8 by now whatever the document claims; expat must not re-decode it.
  b.parser = XML_ParserCreate("UTF-8");
  if (!b.parser) return std::nullopt;
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(b.parser, OnText);
  const XML_Status status =
      XML_Parse(b.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  XML_ParserFree(b.parser);
  if (status != XML_STATUS_OK || b.tooBig || b.doc.nodes.empty()) return std::nullopt;
  return std::move(b.doc);
}

namespace {

// The search shared by FindElement and FindElementText: a stack that starts with the given
// node; each node taken from it is walked together with its following siblings, and the first
// child of every element with children is pushed, so chains pushed later are searched first.
template <typename Test>
int SearchElements(const XmlDocument& doc, int start, Test test) {
  if (start < 0 || static_cast<std::size_t>(start) >= doc.nodes.size()) return kNoNode;
  std::vector<int> stack{start};
  while (!stack.empty()) {
    const int top = stack.back();
    stack.pop_back();
    for (int n = top; n != kNoNode; n = doc.node(n).nextSibling) {
      const XmlNode& node = doc.node(n);
      if (test(node)) return n;
      if (node.firstChild != kNoNode) stack.push_back(node.firstChild);
    }
  }
  return kNoNode;
}

// «title» is matched by «title», «DC:Title», «opf:title»: equal or ending with ":" + name.
bool NameMatches(std::string_view element, std::string_view wanted) {
  if (EqualsIgnoreAsciiCase(element, wanted)) return true;
  if (element.size() <= wanted.size()) return false;
  const std::size_t colon = element.size() - wanted.size() - 1;
  return element[colon] == ':' && EqualsIgnoreAsciiCase(element.substr(colon + 1), wanted);
}

}  // namespace

int FindElement(const XmlDocument& doc, int node, std::string_view name) {
  return SearchElements(doc, node,
                        [&](const XmlNode& n) { return EqualsIgnoreAsciiCase(n.name, name); });
}

std::string FindElementText(const XmlDocument& doc, int node, std::string_view name) {
  std::string found;
  SearchElements(doc, node, [&](const XmlNode& n) {
    if (!NameMatches(n.name, name)) return false;
    found = TrimSpaces(n.text);
    return !found.empty();
  });
  return found;
}

void SplitIsbn(BookMetadata& book) {
  const std::string key = AsciiLower(book.identifier);
  if (key.rfind("urn:isbn:", 0) == 0) {
    book.isbn = book.identifier.substr(9);
    book.identifier.clear();
  } else if (key.find("isbn") != std::string::npos) {
    book.isbn = TrimSpaces(book.identifier);
    book.identifier.clear();
  }
}

}  // namespace quillery
