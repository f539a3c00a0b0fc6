#pragma once
// Small text and path checks shared by the extension code.
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel_desktop::extensions {

// Empty after removing leading and trailing white space.
bool blank(std::string_view text);

bool valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `inner` lies under `outer`, compared by whole path components.
bool inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace ombrel_desktop::extensions
