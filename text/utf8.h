// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// UTF-8 as every part of the program reads it. A sequence is well-formed only in its shortest
// form, below U+110000 and outside the surrogates; every other byte is one character of its own
// (shown as one replacement character, matched by LIKE as itself, counted as one). Counting,
// cutting and SQLite's LIKE must agree on where characters start, so they all walk this way.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillery {

// Decodes the well-formed sequence at text[i] into cp and returns its length; 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp);

// The length in bytes of the character at text[i]: a well-formed sequence, or one byte.
std::size_t Utf8CharacterLength(std::string_view text, std::size_t i);

bool IsValidUtf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD, one
// for each such byte, as the program shows them; valid text comes back unchanged.
std::string MendUtf8(std::string_view text);

// Appends cp (at most U+10FFFF, not a surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Characters by code point: a byte of ill-formed UTF-8 counts as one.
std::size_t CodePointCount(std::string_view text);
// The longest prefix of at most `limit` characters; a well-formed sequence is never split.
std::string_view CutToCodePoints(std::string_view text, std::size_t limit);

// Lengths in UTF-16 code units, as the editor's controls count: a character above U+FFFF is two,
// a byte of ill-formed UTF-8 one.
std::size_t Utf16Length(std::string_view text);
// The longest prefix of at most `units` UTF-16 code units; never splits a character.
std::string_view CutToUtf16Units(std::string_view text, std::size_t units);

// UTF-16 bytes (an odd last byte ignored) as UTF-8, up to the first zero unit; a surrogate that
// is not half of a pair becomes U+FFFD.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian);

// The character a Windows-1252 byte stands for. The five bytes the code page leaves unassigned
// keep their own value, as web browsers decode them; bytes from 0xA0 are Latin-1.
char32_t Cp1252Character(unsigned char byte);

}  // namespace quillery
