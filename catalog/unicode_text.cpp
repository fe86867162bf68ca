// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/unicode_text.h"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <cstring>
#include <vector>

#include "text/utf8.h"

namespace quillery {

namespace {

constexpr char32_t kIllFormedBase = 0x110000;

// Pattern elements: a character to match (already folded) or one of the two wildcards.
constexpr char32_t kAnyRun = 0xFFFFFFFF;
constexpr char32_t kAnyOne = 0xFFFFFFFE;

std::string_view UpToNul(const unsigned char* text, int bytes) {
  if (!text || bytes <= 0) return {};
  const char* s = reinterpret_cast<const char*>(text);
  const void* nul = std::memchr(s, 0, static_cast<std::size_t>(bytes));
  return {s, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - s)
                 : static_cast<std::size_t>(bytes)};
}

// The pattern as elements; false when an escape character ends it (SQLite matches nothing then).
bool CompilePattern(std::string_view pattern, char32_t escape, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < pattern.size();) {
    char32_t c = ReadCharacter(pattern, i);
    if (escape != 0 && c == escape) {
      if (i >= pattern.size()) return false;
      out.push_back(FoldCharacter(ReadCharacter(pattern, i)));
    } else if (c == U'%') {
      if (out.empty() || out.back() != kAnyRun) out.push_back(kAnyRun);
    } else if (c == U'_') {
      out.push_back(kAnyOne);
    } else {
      out.push_back(FoldCharacter(c));
    }
  }
  return true;
}

// Greedy matching with one point to return to (the last "%"), which is exact for patterns made
// of "%", "_" and characters, and never worse than the product of the two lengths.
bool Matches(const std::vector<char32_t>& p, std::string_view text) {
  std::size_t pi = 0, ti = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  for (;;) {
    if (pi < p.size() && p[pi] == kAnyRun) {
      starP = pi++;
      starT = ti;
      continue;
    }
    if (starP != std::string_view::npos && pi == starP + 1 && pi < p.size() && p[pi] < 0x80 &&
        ti < text.size()) {
      // After a "%", an ASCII character can only start at itself, its other case, or a character
      // outside ASCII (the Kelvin sign folds to «k», the long s to «s»): skip the rest at once,
      // as SQLite's own LIKE does.
      const char lower = static_cast<char>(p[pi]);
      const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
      while (ti < text.size() && static_cast<unsigned char>(text[ti]) < 0x80 && text[ti] != lower &&
             text[ti] != upper)
        ++ti;
      starT = ti;
    }
    if (ti >= text.size()) {
      while (pi < p.size() && p[pi] == kAnyRun) ++pi;
      if (pi == p.size()) return true;
    } else if (pi < p.size()) {
      std::size_t next = ti;
      const char32_t c = ReadCharacter(text, next);
      if (p[pi] == kAnyOne || p[pi] == FoldCharacter(c)) {
        ti = next;
        ++pi;
        continue;
      }
    }
    if (starP == std::string_view::npos || starT >= text.size()) return false;
    ReadCharacter(text, starT);  // the "%" takes one more character
    pi = starP + 1;
    ti = starT;
  }
}

struct CompiledPattern {
  std::string source;
  char32_t escape = 0;
  bool valid = true;
  std::vector<char32_t> elements;
};

void DeleteCompiled(void* p) { delete static_cast<CompiledPattern*>(p); }

void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const unsigned char* pz = sqlite3_value_text(argv[0]);
  const int pn = sqlite3_value_bytes(argv[0]);
  const unsigned char* tz = sqlite3_value_text(argv[1]);
  const int tn = sqlite3_value_bytes(argv[1]);
  if (!pz || !tz) return;  // NULL, as SQLite's own LIKE gives
  char32_t escape = 0;
  if (argc == 3) {
    const unsigned char* ez = sqlite3_value_text(argv[2]);
    if (!ez) return;
    const std::string_view e(reinterpret_cast<const char*>(ez),
                             static_cast<std::size_t>(sqlite3_value_bytes(argv[2])));
    std::size_t i = 0;
    escape = e.empty() ? 0 : ReadCharacter(e, i);
    if (e.empty() || i != e.size()) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
  }
  const std::string_view pattern = UpToNul(pz, pn);
  // The pattern is the same on every row of a search: compile it once per statement.
  auto* compiled = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
  if (!compiled || compiled->source != pattern || compiled->escape != escape) {
    auto* fresh = new CompiledPattern{std::string(pattern), escape, true, {}};
    fresh->valid = CompilePattern(pattern, escape, fresh->elements);
    sqlite3_set_auxdata(ctx, 0, fresh, DeleteCompiled);
    compiled = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
    if (!compiled) {
      // SQLite may drop the data at once (a pattern that is not constant); use a local copy.
      CompiledPattern local{std::string(pattern), escape, true, {}};
      local.valid = CompilePattern(pattern, escape, local.elements);
      sqlite3_result_int(ctx, local.valid && Matches(local.elements, UpToNul(tz, tn)));
      return;
    }
  }
  sqlite3_result_int(ctx, compiled->valid && Matches(compiled->elements, UpToNul(tz, tn)));
}

void FoldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* z = sqlite3_value_text(argv[0]);
  const std::string folded = FoldCase(
      {reinterpret_cast<const char*>(z), static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))});
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

char32_t ReadCharacter(std::string_view text, std::size_t& i) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  char32_t cp = 0;
  const std::size_t n = DecodeUtf8(text, i, cp);
  if (n == 0) {
    ++i;
    return kIllFormedBase + b;
  }
  i += n;
  return cp;
}

char32_t FoldCharacter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (IsIllFormedByte(c)) return c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = FoldCharacter(ReadCharacter(text, i));
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendUtf8(out, IsIllFormedByte(c) ? U'\uFFFD' : c);
    }
  }
  return out;
}

bool UnicodeLike(std::string_view pattern, std::string_view text, char32_t escape) {
  auto cut = [](std::string_view s) {
    const std::size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
  };
  std::vector<char32_t> p;
  return CompilePattern(cut(pattern), escape, p) && Matches(p, cut(text));
}

bool RegisterUnicodeFunctions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  bool ok = sqlite3_create_function_v2(db, "like", 2, flags, nullptr, LikeFunction, nullptr,
                                       nullptr, nullptr) == SQLITE_OK;
  ok = sqlite3_create_function_v2(db, "like", 3, flags, nullptr, LikeFunction, nullptr, nullptr,
                                  nullptr) == SQLITE_OK &&
       ok;
  ok = sqlite3_create_function_v2(db, "fold_case", 1, flags, nullptr, FoldFunction, nullptr,
                                  nullptr, nullptr) == SQLITE_OK &&
       ok;
  return ok;
}

}  // namespace quillery
