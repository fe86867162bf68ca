// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Letters outside ASCII match without regard to case. The connection gets a like() that compares
// characters by Unicode simple case folding (one code point for one, no accent folding: «é»
// matches «É», not «e»), and the search's derived data folds the same way.
//
// lower() stays SQLite's own on purpose: it computes the keys of the catalogue's unique index on
// LOWER(title), LOWER(author), LOWER(type), which every program that writes the file shares. A
// lower() of our own would store keys no other program computes, and their integrity check would
// find the index broken. like() is in no index, so folding there changes nothing in the file.
#include <string>
#include <string_view>

struct sqlite3;

namespace quillery {

// Registers like(pattern, text) and like(pattern, text, escape), the function behind LIKE, and
// fold_case(text), the folded text the trigram index holds. False when SQLite refuses either.
bool RegisterUnicodeFunctions(sqlite3* db);

// One character of a text as LIKE reads it: a code point, or for a byte that starts no
// well-formed UTF-8 sequence, a value of its own past U+10FFFF (so such a byte matches only
// itself, and "_" takes it as one character).
char32_t ReadCharacter(std::string_view text, std::size_t& i);
// The character's simple case folding (bytes of ill-formed UTF-8 fold to themselves).
char32_t FoldCharacter(char32_t c);
// Whether ReadCharacter gave a byte of ill-formed UTF-8.
inline bool IsIllFormedByte(char32_t c) { return c > 0x10FFFF; }

// The text with every character folded; a byte of ill-formed UTF-8 becomes U+FFFD, so that the
// trigram index always reads well-formed text whose characters are LIKE's characters.
std::string FoldCase(std::string_view text);

// Whether `text` LIKE `pattern` with the connection's like() ("%" any run, "_" one character,
// letters compared by their folding; both end at a NUL, as SQLite's texts do).
bool UnicodeLike(std::string_view pattern, std::string_view text, char32_t escape = 0);

}  // namespace quillery
