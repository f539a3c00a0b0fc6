// hello: the client's introduction, its welcome and its role.
#include "service/core/hubs/cast_hub.hpp"
#include "service/core/client.hpp"
#include "service/core/hubs/desktop_settings_relay.hpp"
#include "service/core/dispatch.hpp"
#include "service/core/hubs/settings_hub.hpp"

namespace ombrel::service {

void handleHello(const std::shared_ptr<Client>& client, const Frame& frame) {
  auto body = parseJsonObject(frame.body).value_or(nlohmann::json::object());
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto found = body.find(key);
    if (found == body.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
  };
  if (flag("cloud_ai_allowed") == false) client->cloudAiAllowed = false;
  client->welcome();
  bool desktopSettings = flag("desktop_settings") == true;
  if (isRelayed(client)) {
    if (desktopSettings) DesktopSettingsRelay::shared().addHeadset(client);
    return;
  }
  auto name = body.find("client");
  if (name == body.end() || !name->is_string() || *name != "ombrel-mac-app") return;
  SettingsHub::shared().addObserver(client);
  sendSpeechStatus(client);
  CastHub::shared().addApp(client);
  if (desktopSettings) DesktopSettingsRelay::shared().addApp(client);
}

}  // namespace ombrel::service
