#pragma once
// Unicode helpers shared by the terminal client and the AI code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::service::text {

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::vector<char32_t> decode(std::string_view utf8);
std::string encode(const std::vector<char32_t>& codePoints);
void append(std::string& out, char32_t codePoint);

// Unicode white space, line breaks included.
bool isWhiteSpaceOrNewline(char32_t c);
// Unicode white space without line breaks (space separators and tab).
bool isBlank(char32_t c);
// Line feed, vertical tab, form feed, carriage return, NEL, U+2028, U+2029.
bool isLineBreak(char32_t c);
// General categories Cc and Cf.
bool isControl(char32_t c);

std::string trimWhiteSpaceAndNewlines(std::string_view text);
std::string trimBlanks(std::string_view text);
std::string lowercase(std::string_view text);

// Grapheme clusters of UTF-8 text.
std::vector<std::string> graphemes(std::string_view utf8);

// A random UUID: "xxxxxxxx-xxxx-..." lower case, or 32 hex digits without dashes.
std::string uuid(bool dashes = true);

}  // namespace ombrel::service::text
