// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/text_normalise.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "text/ascii.h"
#include "text/utf8.h"

namespace quillery {

namespace {

// Every pattern here is ASCII, so folding ASCII letters is enough: bytes of multi-byte UTF-8
// sequences never equal an ASCII byte.
bool MatchesAt(std::string_view text, std::size_t at, std::string_view lowerPattern) {
  if (at + lowerPattern.size() > text.size()) return false;
  for (std::size_t i = 0; i < lowerPattern.size(); ++i)
    if (LowerAscii(text[at + i]) != lowerPattern[i]) return false;
  return true;
}

// One pass from the left; occurrences do not overlap. lowerPattern must be lower case.
std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view lowerPattern,
                                 std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (MatchesAt(text, i, lowerPattern)) {
      out += replacement;
      i += lowerPattern.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out += replacement;
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

// Values past this are out of range anyway; stopping there keeps long digit runs from
// overflowing.
constexpr std::int64_t kValueCeiling = 0x7FFFFFFF;

std::int64_t ReferenceValue(std::string_view body) {
  std::int64_t value = 0;
  if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
    for (std::size_t i = 1; i < body.size() && HexDigitValue(body[i]) >= 0; ++i)
      value = std::min(value * 16 + HexDigitValue(body[i]), kValueCeiling);
    return value;
  }
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  bool negative = false;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
    value = std::min<std::int64_t>(value * 10 + (body[i] - '0'), kValueCeiling);
  return negative ? -value : value;
}

// The character a reference's value stands for, or nothing when the value is out of range.
std::optional<std::string> ReferenceCharacter(std::string_view body) {
  const std::int64_t value = ReferenceValue(body);
  if (value < 1 || value > 0x10FFFF) return std::nullopt;
  // A lone surrogate has no UTF-8 form; it stands for a character we cannot know.
  const char32_t cp =
      (value >= 0xD800 && value <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(value);
  std::string ch;
  AppendUtf8(ch, cp);
  return ch;
}

// Writers that think in UTF-16 split a character beyond U+FFFF into two references, a high
// and a low surrogate («&#55357;&#56832;»): each such pair becomes the one character it names,
// before the references are decoded one by one (a surrogate left alone then reads as U+FFFD).
std::string JoinSurrogateReferences(std::string text) {
  auto surrogateAt = [&](std::size_t amp, std::size_t& end) -> std::int64_t {
    if (text.compare(amp, 2, "&#") != 0) return 0;
    const std::size_t semi = text.find(';', amp + 2);
    if (semi == std::string::npos) return 0;
    end = semi + 1;
    return ReferenceValue(std::string_view(text).substr(amp + 2, semi - amp - 2));
  };
  std::string out;
  std::size_t from = 0;
  for (std::size_t amp = text.find("&#"); amp != std::string::npos;) {
    std::size_t middle = 0, end = 0;
    const std::int64_t high = surrogateAt(amp, middle);
    if (high < 0xD800 || high > 0xDBFF) {
      amp = text.find("&#", amp + 2);
      continue;
    }
    const std::int64_t low = surrogateAt(middle, end);
    if (low < 0xDC00 || low > 0xDFFF) {
      amp = text.find("&#", amp + 2);
      continue;
    }
    out.append(text, from, amp - from);
    AppendUtf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
    from = end;
    amp = text.find("&#", end);
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

// Replacing every copy of each reference rescans the whole text once per distinct reference, so
// a description made of tens of thousands of different references would take minutes. Past this
// much scanning the rest of the text is decoded in one pass instead, each reference where it
// stands; real descriptions (a few hundred references at most) never get there, and for any
// text without references nested inside other references both ways give the same result.
constexpr std::size_t kRescanBudget = std::size_t{64} * 1024 * 1024;

// «&#65;», «&#x41;» and friends. Every occurrence of a decodable reference is replaced at once,
// and the search goes on right after the character that took its place.
std::string DecodeNumericReferences(std::string text) {
  text = JoinSurrogateReferences(std::move(text));
  std::size_t pos = 0;
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t amp = text.find("&#", pos);
    if (amp == std::string::npos) return text;
    const std::size_t semi = text.find(';', amp + 2);
    if (semi == std::string::npos) return text;
    const auto ch = ReferenceCharacter(std::string_view(text).substr(amp + 2, semi - amp - 2));
    if (!ch) {
      pos = semi + 1;
      continue;
    }
    scanned += text.size();
    if (scanned > kRescanBudget) break;
    const std::string reference = text.substr(amp, semi - amp + 1);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0, resume = 0;
    for (;;) {
      const std::size_t at = text.find(reference, from);
      if (at == std::string::npos) break;
      out.append(text, from, at - from);
      out += *ch;
      if (at == amp) resume = out.size();
      from = at + reference.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
    pos = resume;
  }

  std::string out(text, 0, pos);
  std::size_t from = pos;
  for (;;) {
    const std::size_t amp = text.find("&#", from);
    const std::size_t semi = amp == std::string::npos ? amp : text.find(';', amp + 2);
    if (semi == std::string::npos) break;
    const auto ch = ReferenceCharacter(std::string_view(text).substr(amp + 2, semi - amp - 2));
    out.append(text, from, amp - from);
    if (ch)
      out += *ch;
    else
      out.append(text, amp, semi + 1 - amp);
    from = semi + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

std::string CleanDescription(std::string_view input) {
  // Block and line tags become line breaks; tags with attributes vanish with the rest below.
  static constexpr std::pair<std::string_view, std::string_view> kBlockTags[] = {
      {"<br>", "\n"},
      {"<br/>", "\n"},
      {"<p>", "\n\n"},
      {"</p>", "\n\n"},
      {"<div>", "\n"},
      {"</div>", "\n"},
      {"<li>", "\n\xE2\x80\xA2 "},
      {"</li>", "\n"},
  };
  std::string text(input);
  for (const auto& [find, replace] : kBlockTags) text = ReplaceAllIgnoreCase(text, find, replace);

  // Every other tag is dropped; a stray ">" goes too, and an unclosed "<" takes the rest.
  {
    std::string out;
    out.reserve(text.size());
    bool inTag = false;
    for (const char c : text) {
      if (c == '<')
        inTag = true;
      else if (c == '>')
        inTag = false;
      else if (!inTag)
        out += c;
    }
    text = std::move(out);
  }

  // Runs after tag removal so that «&lt;» stays a literal bracket; «&amp;» first, so a doubly
  // encoded «&amp;lt;» ends as «<».
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&copy;", "\xC2\xA9"},
      {"&trade;", "\xE2\x84\xA2"},
      {"&reg;", "\xC2\xAE"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&ndash;", "\xE2\x80\x93"},
      {"&mdash;", "\xE2\x80\x94"},
      {"&#8212;", "\xE2\x80\x94"},
      {"**", ""},
      {"urn:", ""},
  };
  for (const auto& [find, replace] : kEntities) text = ReplaceAllIgnoreCase(text, find, replace);

  text = DecodeNumericReferences(std::move(text));

  text = ReplaceAll(text, "\r\n", "\n");
  text = ReplaceAll(text, "\r", "\n");

  while (text.find("  ") != std::string::npos) text = ReplaceAll(text, "  ", " ");

  // Three line feeds become "\n\r": the editor shows that as one blank line.
  while (text.find("\n\n\n") != std::string::npos) text = ReplaceAll(text, "\n\n\n", "\n\r");

  return std::string(TrimSpaces(text));
}

std::string LanguageName(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"en", "English"},    {"de", "German"},    {"fr", "French"},     {"es", "Spanish"},
      {"pt", "Portuguese"}, {"it", "Italian"},   {"nl", "Dutch"},      {"sv", "Swedish"},
      {"da", "Danish"},     {"no", "Norwegian"}, {"fi", "Finnish"},    {"pl", "Polish"},
      {"ru", "Russian"},    {"zh", "Chinese"},   {"ja", "Japanese"},   {"ko", "Korean"},
      {"ar", "Arabic"},     {"tr", "Turkish"},   {"cs", "Czech"},      {"el", "Greek"},
      {"he", "Hebrew"},     {"hu", "Hungarian"}, {"id", "Indonesian"}, {"ro", "Romanian"},
      {"sk", "Slovak"},     {"sl", "Slovenian"}, {"uk", "Ukrainian"},  {"vi", "Vietnamese"},
  };
  const std::string_view trimmed = TrimSpaces(code);
  if (trimmed.empty()) return {};
  // Region and script suffixes fall away: only the first two letters decide.
  const std::string key = AsciiLower(trimmed.substr(0, 2));
  for (const auto& [k, name] : kLanguages)
    if (key == k) return std::string(name);
  return std::string(code);
}

}  // namespace quillery
