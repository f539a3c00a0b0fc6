#pragma once
// Small UTF-8 helpers shared by the multiplexer driver: lossy decoding (every
// invalid sequence becomes U+FFFD) and trimming of Unicode white space.
#include <string>
#include <string_view>

namespace pelk_tmux::text {

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);

// Decodes one code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

bool is_unicode_space(char32_t cp);

}  // namespace pelk_tmux::text
