// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// XML as the readers need it: a tree of elements only; each element carries its qualified name
// as written, its attributes and the character data directly inside it. Nodes live in one
// array and refer to each other by index, so even a very deep tree is freed without recursion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillery {

// XML documents (container, package, ComicInfo) beyond this are treated as unreadable: real
// ones are a few KiB, and a tree parsed from hundreds of MiB would cost gigabytes.
inline constexpr std::int64_t kMaxXmlDocumentBytes = std::int64_t{16} * 1024 * 1024;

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

}  // namespace quillery
