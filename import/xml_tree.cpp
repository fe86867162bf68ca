// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/xml_tree.h"

#include <expat.h>

#include <algorithm>

#include "text/ascii.h"
#include "text/letter_case.h"

namespace quillery {

namespace {

// Real package documents and ComicInfo files nest a handful of levels and hold a few thousand
// elements; these bounds are far above that and keep a hostile document from costing more than
// a few tens of megabytes.
constexpr int kMaxXmlDepth = 1000;
constexpr std::size_t kMaxXmlElements = 250000;
// What a tree may hold, nodes and their texts together: a document of a few hundred kilobytes
// of short elements and attributes, or one whose entities expand, would otherwise build a tree
// a hundred times its size.
constexpr std::size_t kMaxXmlTreeBytes = std::size_t{48} * 1024 * 1024;
// No text handed to the parser is longer than the largest archive entry that is ever read.
constexpr std::size_t kMaxXmlTextBytes = std::size_t{256} * 1024 * 1024;

}  // namespace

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
  std::size_t bytes = 0;       // what the tree holds so far, about
  bool tooBig = false;

  // Counts `more` bytes into the tree; false (and the parse stopped) once it is too big.
  bool Grow(std::size_t more) {
    bytes += more;
    if (bytes <= kMaxXmlTreeBytes) return true;
    tooBig = true;
    XML_StopParser(parser, XML_FALSE);
    return false;
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<XmlBuilder*>(data);
  if (b->tooBig) return;
  if (b->open.size() >= static_cast<std::size_t>(kMaxXmlDepth) ||
      b->doc.nodes.size() >= kMaxXmlElements) {
    b->tooBig = true;
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  const int index = static_cast<int>(b->doc.nodes.size());
  XmlNode node;
  node.name = name;
  std::size_t bytes = node.name.size();
  for (const XML_Char** a = attrs; a && a[0]; a += 2) {
    node.attributes.emplace_back(a[0], a[1]);
    bytes += sizeof(node.attributes.back()) + node.attributes.back().first.size() +
             node.attributes.back().second.size();
  }
  if (!b->Grow(bytes)) return;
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
  if (b->open.empty() || length <= 0 || b->tooBig) return;
  if (!b->Grow(static_cast<std::size_t>(length))) return;
  b->doc.nodes[static_cast<std::size_t>(b->open.back())].text.append(
      text, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<XmlDocument> ParseXml(std::string_view text) {
  if (text.empty() || text.size() > kMaxXmlTextBytes) return std::nullopt;
  XmlBuilder b;
  // One node per start tag at most: reserving up front spares the moves of a growing array.
  const auto tags = static_cast<std::size_t>(std::count(text.begin(), text.end(), '<'));
  b.doc.nodes.reserve(std::min(tags, kMaxXmlElements));
  b.bytes = b.doc.nodes.capacity() * sizeof(XmlNode);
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
  if (EqualsIgnoringAsciiCase(element, wanted)) return true;
  if (element.size() <= wanted.size()) return false;
  const std::size_t colon = element.size() - wanted.size() - 1;
  return element[colon] == ':' && EqualsIgnoringAsciiCase(element.substr(colon + 1), wanted);
}

}  // namespace

int FindElement(const XmlDocument& doc, int node, std::string_view name) {
  return SearchElements(doc, node,
                        [&](const XmlNode& n) { return EqualsIgnoringAsciiCase(n.name, name); });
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

}  // namespace quillery
