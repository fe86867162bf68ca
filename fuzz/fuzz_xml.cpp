// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/xml_tree.h"

// Parses the input as XML and, if that succeeds, looks up a fixed set of names from the root. The
// results are dropped: only a crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = quillery::ParseXml(text);
  if (!doc) return 0;
  static const char* const kNames[] = {"rootfile", "metadata", "title",     "dc:title", "creator",
                                       "meta",     "item",     "reference", "Series",   "Summary"};
  for (const char* name : kNames) {
    // kNoNode means nothing was found, so the attribute is read only from a real node.
    const int found = quillery::FindElement(*doc, doc->root(), name);
    if (found != quillery::kNoNode) (void)doc->attribute(found, "href");
    (void)quillery::FindElementText(*doc, doc->root(), name);
  }
  return 0;
}
