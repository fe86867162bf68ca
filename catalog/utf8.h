#pragma once
// UTF-8 helpers shared by the readers and the reports: strict decoding of one sequence,
// encoding of one code point, and the Windows code page that older book tools wrote.
#include <locale.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillery {

// Decodes the well-formed UTF-8 sequence at text[i] into cp and returns its length; 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp);

bool IsValidUtf8(std::string_view text);

// Appends cp (at most U+10FFFF, not a surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// The character a Windows-1252 byte stands for. The five bytes the code page leaves unassigned
// keep their own value, as web browsers decode them; bytes from 0xA0 are Latin-1.
char32_t Cp1252Character(unsigned char byte);

// Unicode case tables whatever the user's locale: the C.UTF-8 locale, loaded once and only read
// afterwards; (locale_t)0 when the system lacks it.
locale_t UnicodeCtypeLocale();

}  // namespace quillery
