#pragma once
// The extensions folder: where it is, loading one extension folder, listing
// them all, and resolving command entry scripts.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/extensions/extension.hpp"
#include "app/extensions/manifest.hpp"
#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions {

// $OMBREL_EXTENSIONS_DIRECTORY when it is an absolute path, else
// "extensions" in the app's per-user data folder.
Result<std::filesystem::path> extensions_directory();

// The hidden folder of disabled extensions.
std::filesystem::path disabled_directory(const std::filesystem::path& extensions);

// Every extension of the folder and its disabled folder, with per-folder errors.
Result<Inventory> list(const std::filesystem::path& extensions);

// The extension in the folder `id` under `root`.
Result<Extension> load(const std::filesystem::path& root, std::string_view id);

// The canonical path of a script `entry` inside the canonical `folder`.
Result<std::filesystem::path> resolve_entry(const std::filesystem::path& folder, std::string_view entry);

// Creates the folder when missing, then shows it in the file manager.
Result<void> open_folder(const std::filesystem::path& extensions);

// Writes the "quest-appearance" example folder extension.
Result<void> create_example(const std::filesystem::path& extensions);

namespace package {

// (folder, manifest) of every enabled package whose folder is named by its id.
std::vector<std::pair<std::filesystem::path, Manifest>> enabled_manifests(const std::filesystem::path& extensions);

// Whether an enabled package contributes a speech recognizer.
bool wispr_flow_enabled(const std::filesystem::path& extensions);

}  // namespace package
}  // namespace ombrel_desktop::extensions
