#pragma once
// Texts of offers: names cleaned for the pages and file names taken from URLs.
#include <string>

namespace ombrel_desktop::packs {

extern const char* const kScheme;  // "ombrel-streamer"

// Without control characters, at most 48 characters, trimmed.
std::string clean_text(const std::string& text);

// The URL's last path segment, percent-decoded, as a safe file name ending ".ombrel".
std::string url_file_name(const std::string& url);

}  // namespace ombrel_desktop::packs
