#pragma once
// Writing a file that must not exist yet.
#include <filesystem>
#include <string_view>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions {

// Creates `path` (never through a symbolic link, never over an existing file)
// and writes all of `bytes` into it.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ombrel_desktop::extensions
