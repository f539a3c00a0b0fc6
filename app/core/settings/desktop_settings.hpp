#pragma once
// Desktop settings operations: the small request language {"operation",
// "args"} through which a headset (via the service) and the main window's page
// read and change the app's settings.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/supervisor/service.hpp"

namespace ombrel_desktop::macos {

// A JSON answer or an error text.
struct SettingsAnswer {
  std::optional<nlohmann::json> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// What the operations read; parts of the app not running are left empty.
struct DesktopSettingsContext {
  std::vector<std::shared_ptr<service::Service>> services;
  std::filesystem::path link_directory;
  // The privacy check {"accessibility", "screen_recording"} and whether the
  // app starts with the session.
  std::function<nlohmann::json()> permissions;
  std::function<bool()> launch_agent;
  // The last cast peer object of the service connection; empty without one.
  std::function<std::optional<nlohmann::json>()> cast_peer;
  // The packs manager's "connected".
  std::function<nlohmann::json()> packs_connected;
  // The extension listing entries, or the listing's error.
  std::function<SettingsAnswer()> extensions;
  // Shows a tool page; error text or nullopt.
  std::function<std::optional<std::string>(const std::string& page)> open_tool;
  // Forwards a whole request to the service; empty without a service client.
  std::function<SettingsAnswer(const nlohmann::json& request)> service_request;
};

SettingsAnswer run_desktop_settings(const nlohmann::json& request, bool from_headset,
                                    const DesktopSettingsContext& context);

}  // namespace ombrel_desktop::macos
