#include "app/extensions/command_line.hpp"

#include <cstdio>

#include "app/extensions/ids.hpp"
#include "app/extensions/inventory.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/package_install.hpp"
#include "app/extensions/runner.hpp"
#include "app/extensions/strict_json.hpp"
#include "app/extensions/text.hpp"

namespace ombrel_desktop::extensions {

namespace fs = std::filesystem;

bool is_package_mode(std::string_view mode) {
  return mode == "--extension-package" || mode == "--extension-install" || mode == "--extension-resolve";
}

Result<void> package_command(std::string_view mode, const std::vector<std::string>& args) {
  if (mode == "--extension-package" && args.size() == 2) return package::write_package(args[0], args[1]);
  if (mode == "--extension-install" && args.size() == 2) {
    auto info = package::read_package(args[0]);
    if (!info) return info.failed();
    return package::install(args[1], args[0], info->sha256);
  }
  if (mode == "--extension-resolve" && args.size() == 3) {
    if (!valid_utf8(args[1])) return failure("Invalid bundle ID.");
    if (!valid_utf8(args[2])) return failure("Invalid window drop input.");
    auto input = json::read_strict(args[2]);
    if (!input) return input.failed();
    auto answer = package::resolve_drop(args[0], args[1], *input);
    if (!answer) return answer.failed();
    std::string line = answer->dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  return failure("Invalid arguments to " + std::string(mode) + ".");
}

Result<void> write_layout_package(const fs::path& extensions, std::string_view id, const fs::path& output) {
  auto ext = load(extensions, id);
  if (!ext) return ext.failed();
  if (!ext->window_layouts && !ext->quest_appearance)
    return failure("This extension does not contribute Quest layouts or appearance.");
  return package::write_package(extensions / std::string(id), output);
}

namespace package {

Result<nlohmann::json> resolve_drop(const fs::path& extensions, std::string_view app_id, const nlohmann::json& input) {
  std::optional<ProviderKind> wanted;
  if (input.is_object()) {
    auto kind = input.find("kind");
    if (kind != input.end() && kind->is_string()) {
      if (kind->get<std::string>() != "browser-tab") return nlohmann::json(nullptr);
      wanted = ProviderKind::browser_tab;
    }
  }
  const std::pair<fs::path, Manifest>* match = nullptr;
  const Provider* provider = nullptr;
  auto enabled = enabled_manifests(extensions);
  for (const auto& candidate : enabled) {
    for (const auto& p : candidate.second.contributes.windowDropProviders) {
      if (p.appBundleId != app_id || p.kind != wanted) continue;
      if (match && match != &candidate)
        return failure("More than one enabled extension handles " + std::string(app_id) + ".");
      if (!match) {
        match = &candidate;
        provider = &p;
      }
    }
  }
  if (!match) return nlohmann::json(nullptr);
  std::error_code ec;
  fs::path folder = fs::canonical(match->first, ec);
  if (ec) return failure(failure_text(ec));
  if (!match->second.main) return failure("Window drop providers need a main entry");
  auto entry = resolve_entry(folder, without_dot_slash(*match->second.main));
  if (!entry) return entry.failed();
  return runner::run_provider(folder, *entry, nlohmann::json{{"id", provider->id}, {"input", input}});
}

}  // namespace package
}  // namespace ombrel_desktop::extensions
