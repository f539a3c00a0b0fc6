#include "app/core/supervisor/app_status.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "app/core/app_config.hpp"
#include "app/core/pairing/sync_control_client.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "app/core/keys/api_keys.hpp"
#include "app/core/keys/consent_receipts.hpp"
#include "app/core/casting/ghost_recording.hpp"

namespace ombrel_desktop::macos {

namespace fs = std::filesystem;

namespace {

bool accessibilityBusAnswers() {
  auto address = ombrel::environment("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500,
                                                nullptr, &error);
  bool answered = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return answered;
}

}  // namespace

nlohmann::ordered_json permissions() {
  nlohmann::ordered_json out;
  out["accessibility"] = accessibilityBusAnswers();
  auto display = ombrel::environment("DISPLAY");
  out["screen_recording"] = display && !display->empty();
  return out;
}

bool launch_agent_installed(const std::string& identifier) {
  auto home = ombrel::environment("HOME");
  if (!home || home->empty()) return false;
  std::error_code ec;
  return fs::exists(fs::path(*home) / ".config" / "autostart" / (identifier + ".desktop"), ec);
}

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
  out["launch_agent"] = launch_agent_installed(kIdentifier) ? nlohmann::ordered_json(kIdentifier) : nlohmann::ordered_json(nullptr);
  out["pairing"] = std::move(pairing);
  return out;
}

}  // namespace ombrel_desktop::macos
