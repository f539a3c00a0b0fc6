#pragma once
// The service's read-only view of the desktop app's installed extensions:
// which speech recognizers and window drop providers they contribute, the
// desktop app's executables beside the service, and the desktop app's
// --extension-resolve mode. Nothing is cached; every call reads the disk.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::service {

struct DesktopExtensionProvider {
  // $OMBREL_EXTENSIONS_DIRECTORY when absolute, else
  // <application support>/dev.brevant.ombrel.desktop.local/extensions.
  static std::filesystem::path directory();
  static bool providesSpeechRecognizer(const std::string& name, const std::filesystem::path& folder);
  static bool handles(const std::string& appBundleId, const std::optional<std::string>& kind,
                      const std::filesystem::path& folder);
  // An executable of that name in the service's own folder.
  static std::optional<std::filesystem::path> sibling(const std::string& name);
  // Runs ombrel-desktop --extension-resolve; what it printed when it exited 0,
  // none otherwise. Throws std::system_error when it cannot be started.
  static std::optional<std::string> resolve(const std::string& appBundleId, const nlohmann::json& input);

 private:
  static bool contributes(const std::filesystem::path& folder, const std::function<bool(const nlohmann::json&)>& matching);
};

}  // namespace ombrel::service
