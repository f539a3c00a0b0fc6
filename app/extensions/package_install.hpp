#pragma once
// Installing reviewed packages into the extensions folder, and moving
// installed packages between enabled and disabled.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions::package {

// Serialises install and set_enabled within the process.
extern std::mutex EDITING;

// Installs the package at `path` when its SHA-256 is still `reviewed_sha256`.
Result<void> install(const std::filesystem::path& extensions, const std::filesystem::path& path,
                     std::string_view reviewed_sha256);

// Nothing when `folder` is an installed package of `id`.
Result<void> checked_install(const std::filesystem::path& folder, std::string_view id);

// Removes the install folders that installs which never ended (a crash, a
// kill) left in the extensions folder.
void remove_stale_install_folders(const std::filesystem::path& extensions);

Result<void> set_enabled(const std::filesystem::path& extensions, std::string_view id, bool enabled);

}  // namespace ombrel_desktop::extensions::package
