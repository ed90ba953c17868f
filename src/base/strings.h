// Text helpers shared by the log format and error texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// A double-quoted, escaped form of s (the %q form): printable characters stay, \a \b \f \n
// \r \t \v \\ \" get their short escapes, other control or non-printing characters become
// \xNN (bytes that are not valid UTF-8, and ASCII controls), \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Whether a log value must be quoted: empty, or holding a space, '=', '"', or a control or
// non-printing character (invalid UTF-8 counts as non-printing).
bool NeedsQuote(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns it and advances i. Invalid sequences yield
// -1 and advance one byte.
int32_t DecodeRune(std::string_view s, size_t& i);
// Appends the UTF-8 form of r (r must be a valid scalar value).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Whether a code point is printable (a letter, mark, number, punctuation, symbol or the
// ASCII space), as far as a compact table can tell.
bool IsPrintRune(int32_t r);

std::string HexEncode(std::span<const uint8_t> b);
std::string HexEncode(std::string_view b);

std::string_view TrimSpace(std::string_view s);
// Whether r is Unicode white space (ASCII white space, U+0085, U+00A0 and the Z categories).
bool IsUnicodeSpace(int32_t r);
// Trims Unicode white space from both ends (typed text may carry no-break spaces and the
// like around it).
std::string_view TrimUnicodeSpace(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace base
