#include "app/core/settings/headset_requests.hpp"

#include <boost/asio/post.hpp>

#include "app/core/shell/shell_hooks.hpp"
#include "app/extensions/inventory.hpp"

namespace ombrel_desktop::macos {

DesktopSettingsContext desktop_settings_context(const Helpers& helpers) {
  DesktopSettingsContext context;
  context.services = helpers.services;
  context.link_directory = helpers.link_directory;
  context.extensions = []() -> SettingsAnswer {
    auto folder = extensions::extensions_directory();
    if (!folder) return {std::nullopt, folder.error()};
    auto inventory = extensions::list(*folder);
    if (!inventory) return {std::nullopt, inventory.error()};
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& extension : inventory->extensions)
      entries.push_back(nlohmann::json::parse(extensions::to_json(extension).dump()));
    return {entries, {}};
  };
  context.open_tool = [](const std::string& page) { return open_desktop_tool(page); };
  if (auto packs = helpers.packs)
    context.packs_connected = [packs]() -> nlohmann::json { return packs->view().connected; };
  if (auto client = helpers.service_client) {
    context.cast_peer = [client]() -> std::optional<nlohmann::json> { return client->cast_peer(); };
    context.packs_connected = [client]() -> nlohmann::json { return client->quest_connected(); };
    context.service_request = [client](const nlohmann::json& request) -> SettingsAnswer {
      auto outcome = client->desktop_request(request);
      return {std::move(outcome.value), std::move(outcome.error)};
    };
  }
  return context;
}

void answer_headset_requests(const Helpers& helpers, boost::asio::thread_pool& pool) {
  auto client = helpers.service_client;
  if (!client) return;
  // The handler lives in the connection, so it holds the connection weakly.
  std::weak_ptr<settings::Client> weak = client;
  Helpers shared = helpers;
  shared.service_client.reset();
  client->on_desktop_request([weak, shared, &pool](uint32_t generation, uint32_t id, settings::Json request) {
    boost::asio::post(pool, [weak, shared, generation, id, request = std::move(request)] {
      Helpers state = shared;
      state.service_client = weak.lock();
      auto answer = run_desktop_settings(request, true, desktop_settings_context(state));
      if (state.service_client)
        state.service_client->desktop_response(generation, id,
                                               answer.ok() ? settings::Outcome::success(std::move(*answer.value))
                                                           : settings::Outcome::failure(answer.error));
    });
  });
}

}  // namespace ombrel_desktop::macos
