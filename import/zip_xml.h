#pragma once
// The archive and XML operations that the EPUB and comic readers share. Every call opens the
// archive afresh, keeps no state and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/book_metadata.h"

namespace quillery {

// Entries larger than this (uncompressed) are treated as unreadable: one hostile archive must
// not be able to take the whole machine's memory.
inline constexpr std::int64_t kMaxZipEntryBytes = std::int64_t{256} * 1024 * 1024;
// XML documents (container, package, ComicInfo) beyond this are treated as unreadable: real
// ones are a few KiB, and a tree parsed from hundreds of MiB would cost gigabytes.
inline constexpr std::int64_t kMaxXmlDocumentBytes = std::int64_t{16} * 1024 * 1024;

// Two entry paths are the same when equal after "\" → "/" and lower-casing.
bool SameZipPath(std::string_view a, std::string_view b);

// The uncompressed bytes of the first entry whose path is the same as entryPath, or nothing
// (missing archive, no such entry, empty, too large or undecodable entry).
std::optional<std::vector<std::uint8_t>> ReadZipEntry(const std::string& archivePath,
                                                      const std::string& entryPath);

// The entry as UTF-8 text up to its first zero byte; empty when the entry cannot be read or is
// larger than kMaxXmlDocumentBytes (the texts read this way are XML documents).
std::string ReadZipText(const std::string& archivePath, const std::string& entryPath);

// Bytes of an entry as that text.
std::string ZipBytesAsText(const std::vector<std::uint8_t>& bytes);

// One walk over the archive in stored order, for readers that need several entries: `want`
// gives, for each entry's path, the most bytes to read of it (0: skip it); each wanted entry
// is read whole and handed to `take` (nothing when it is empty, undecodable or over its limit),
// which returns false to end the walk. False when the archive cannot be opened.
bool ScanZip(const std::string& archivePath,
             const std::function<std::int64_t(const std::string& path)>& want,
             const std::function<bool(const std::string& path,
                                      std::optional<std::vector<std::uint8_t>> bytes)>& take);

// The key under which two entry paths that are the same (SameZipPath) are equal.
std::string ZipPathKey(std::string_view path);

// Every entry's path as stored, in archive order; empty for a missing or unreadable archive.
std::vector<std::string> ListZipEntries(const std::string& archivePath);

// Bytes as UTF-8 text: kept when valid UTF-8, otherwise read as Windows-1252.
std::string DecodeText(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// XML: a tree of elements only; each element carries its qualified name as written, its
// attributes and the character data directly inside it. Nodes live in one array and refer to
// each other by index, so even a very deep tree is freed without recursion.

inline constexpr int kNoNode = -1;

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  int parent = kNoNode;
  int firstChild = kNoNode;
  int nextSibling = kNoNode;
};

struct XmlDocument {
  std::vector<XmlNode> nodes;  // nodes[0] is the root element when the document parsed
  int root() const { return nodes.empty() ? kNoNode : 0; }
  const XmlNode& node(int index) const { return nodes[static_cast<std::size_t>(index)]; }
  // The attribute by its exact name; empty when missing.
  std::string attribute(int index, std::string_view name) const;
};

// Parses text (always as UTF-8, whatever the document declares). Nothing when the text is not
// well-formed XML or is beyond the nesting and size bounds that real book metadata needs.
std::optional<XmlDocument> ParseXml(std::string_view text);

// The element search: a stack holding node at first; each node taken from its top is tested
// together with its following siblings, in document order, and the first child of each tested
// element with children is pushed, so a chain pushed later is searched before one pushed earlier
// (from a package's metadata element, the guide's, spine's and manifest's children come first).
//
// FindElement: the first element found whose lower-cased name equals the lower-cased name
// wanted; kNoNode when none.
int FindElement(const XmlDocument& doc, int node, std::string_view name);

// The trimmed text of the first element found by the same search whose name matches (equal, or
// ending with ":" and the name, ignoring case) and whose trimmed text is not empty.
std::string FindElementText(const XmlDocument& doc, int node, std::string_view name);

// Moves an ISBN-like identifier from book.identifier into book.isbn.
void SplitIsbn(BookMetadata& book);

}  // namespace quillery
