#include "app/core/supervisor/app_status.hpp"

#include <algorithm>

#include "app/core/app_config.hpp"
#include "app/core/pairing/sync_control_client.hpp"
#include "app/core/supervisor/autostart.hpp"
#include "app/core/shell/session_bus_watch.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "app/core/keys/api_keys.hpp"
#include "app/core/keys/consent_receipts.hpp"
#include "app/core/casting/ghost_recording.hpp"
#include "platform/portal/session_type.hpp"

namespace ombrel_desktop::macos {

namespace fs = std::filesystem;

nlohmann::ordered_json permissions() {
  nlohmann::ordered_json out;
  out["accessibility"] = session_bus::accessibility_answers();
  // The screen is read on an X display, or through a Wayland desktop's portal.
  out["screen_recording"] = ombrel::platform::sessionType() != ombrel::platform::SessionType::none;
  return out;
}

bool launch_agent_installed() { return autostart::entry_for(autostart::folder(), kExecutableName).has_value(); }

nlohmann::ordered_json status(const Helpers& helpers, uint64_t since) {
  nlohmann::ordered_json pairing = nullptr;
  if (helpers.control_socket)
    pairing = tmux_sync::pairingRecord(tmux_sync::Client(*helpers.control_socket).request({{"cmd", "status"}}));

  nlohmann::ordered_json out;
  out["name"] = kProductName;
  out["version"] = kVersion;
  out["services"] = nlohmann::ordered_json::array();
  for (const auto& service : helpers.services) out["services"].push_back(service->snapshot().toJson());
  out["logs"] = nlohmann::ordered_json::array();
  if (helpers.log)
    for (const auto& line : helpers.log->since(since)) out["logs"].push_back(line.toJson());
  out["permissions"] = permissions();
  out["api_keys"] = nlohmann::ordered_json::object();
  // Presence only: the keys themselves are not read. A map's keys go in ascending order.
  auto presence = keychain::key_presence();
  std::sort(presence.begin(), presence.end());
  for (const auto& [provider, stored] : presence) out["api_keys"][provider] = stored;
  out["ai_sharing"] = nlohmann::ordered_json::object();
  for (const auto& [provider, given] : ai_sharing::consents(helpers.link_directory, {"claude", "gemini", "openai"}))
    out["ai_sharing"][provider] = given;
  out["ghost_recording_available"] = std::string(kBuildIdentifier) == ghost_recording::kLocalBuildIdentifier;
  // Where the start dialog says recordings go (only a build that records asks).
  if (out["ghost_recording_available"] == true) out["ghost_recording_folder"] = ghost_recording::recordings_label();
  out["launch_agent"] = launch_agent_installed() ? nlohmann::ordered_json(kIdentifier) : nlohmann::ordered_json(nullptr);
  out["pairing"] = std::move(pairing);
  return out;
}

}  // namespace ombrel_desktop::macos
