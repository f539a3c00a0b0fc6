#pragma once
// The service's read-only view of the desktop app's installed extensions:
// which speech recognizers and window drop providers they contribute, the
// desktop app's executables beside the service, and the desktop app's
// --extension-resolve mode. Nothing is cached; every call reads the disk.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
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
  // An extension is outside code: its answer may take at most
  // kResolveTimeLimit and kResolveOutputLimit bytes; past either the resolver
  // is killed and there is no answer.
  static std::optional<std::string> resolve(const std::string& appBundleId, const nlohmann::json& input);
  // The same with a given desktop program and extensions folder.
  static std::optional<std::string> resolve(const std::filesystem::path& desktop, const std::filesystem::path& folder,
                                            const std::string& appBundleId, const nlohmann::json& input,
                                            std::chrono::milliseconds timeLimit = kResolveTimeLimit);
  static constexpr std::chrono::milliseconds kResolveTimeLimit{10'000};
  static constexpr std::size_t kResolveOutputLimit = 256 * 1024;

 private:
  static bool contributes(const std::filesystem::path& folder, const std::function<bool(const nlohmann::json&)>& matching);
};

}  // namespace ombrel::service
