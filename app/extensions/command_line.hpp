#pragma once
// The one-shot extension modes of the desktop executable.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions {

// "--extension-package", "--extension-install" or "--extension-resolve" with
// the arguments that follow it. Prints the resolve answer on standard output.
Result<void> package_command(std::string_view mode, const std::vector<std::string>& args);

// Whether `mode` is one of the three.
bool is_package_mode(std::string_view mode);

// Writes the package of extension `id` when it contributes layouts or an appearance.
Result<void> write_layout_package(const std::filesystem::path& extensions, std::string_view id,
                                  const std::filesystem::path& output);

namespace package {

// The answer of the one enabled extension that handles windows of `app_id`, or null.
Result<nlohmann::json> resolve_drop(const std::filesystem::path& extensions, std::string_view app_id,
                                    const nlohmann::json& input);

}  // namespace package
}  // namespace ombrel_desktop::extensions
