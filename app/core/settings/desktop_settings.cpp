#include "app/core/settings/desktop_settings.hpp"

#include <array>

#include "app/core/app_config.hpp"
#include "app/core/supervisor/app_status.hpp"
#include "app/core/keys/consent_receipts.hpp"
#include "app/core/screenshots/screenshots.hpp"

namespace ombrel_desktop::macos {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknown = "Unknown desktop settings operation.";

SettingsAnswer fail(std::string text) { return {std::nullopt, std::move(text)}; }
SettingsAnswer answer(json value) { return {std::move(value), {}}; }

json general(const DesktopSettingsContext& context) {
  json services = json::array();
  for (const auto& s : context.services) {
    auto snapshot = s->snapshot();
    services.push_back({{"name", snapshot.name}, {"state", service::stateText(snapshot.state)}});
  }
  json permissions = context.permissions ? context.permissions() : json::parse(macos::permissions().dump());
  return {{"launch_agent", context.launch_agent ? context.launch_agent() : launch_agent_installed()},
          {"name", kProductName},
          {"permissions", permissions},
          {"services", services},
          {"version", kVersion}};
}

SettingsAnswer screenshots_summary(const DesktopSettingsContext& context, std::optional<bool> enabled) {
  auto summary = screenshots::summary(context.link_directory / "screenshots", enabled);
  if (!summary.ok()) return fail(summary.error);
  return answer(*summary.value);
}

}  // namespace

SettingsAnswer run_desktop_settings(const json& request, bool from_headset, const DesktopSettingsContext& context) {
  if (!request.is_object()) return fail(kUnknown);
  auto found = request.find("operation");
  if (found == request.end() || !found->is_string()) return fail(kUnknown);
  const std::string& operation = found->get_ref<const std::string&>();
  const json args = request.contains("args") ? request["args"] : json(nullptr);

  if (operation == "general") return answer(general(context));
  if (operation == "casting") {
    if (auto peer = context.cast_peer ? context.cast_peer() : std::nullopt) return answer(*peer);
    return answer({{"type", "peer"}, {"on", false}});
  }
  if (operation == "packs")
    return answer({{"connected", context.packs_connected ? context.packs_connected() : json(false)}});
  if (operation == "extensions") {
    if (!context.extensions) return answer({{"extensions", json::array()}});
    auto listing = context.extensions();
    if (!listing.ok()) return listing;
    json out = json::array();
    for (const auto& entry : *listing.value) {
      json item;
      for (const char* key : {"enabled", "id", "name"})
        item[key] = entry.is_object() && entry.contains(key) ? entry[key] : json(nullptr);
      out.push_back(std::move(item));
    }
    return answer({{"extensions", out}});
  }
  if (operation == "integrations") {
    json providers = json::object();
    for (const auto& [name, given] : ai_sharing::consents(context.link_directory, {"claude", "gemini", "openai"}))
      providers[name] = given;
    return answer({{"providers", providers}});
  }
  if (operation == "screenshots") return screenshots_summary(context, std::nullopt);
  if (operation == "screenshot_auto_copy") {
    auto enabled = args.is_object() ? args.find("enabled") : args.end();
    if (!args.is_object() || enabled == args.end() || !enabled->is_boolean())
      return fail("Expected a screenshot setting.");
    return screenshots_summary(context, enabled->get<bool>());
  }
  if (operation == "open_tools") {
    static const std::array<const char*, 9> pages = {"status",    "speech",     "viewer",       "catalog",     "terminals",
                                                     "customize", "extensions", "screenshots", "integrations"};
    auto page = args.is_object() ? args.find("page") : args.end();
    bool known = false;
    if (args.is_object() && page != args.end() && page->is_string())
      for (const char* name : pages) known |= page->get_ref<const std::string&>() == name;
    if (!known) return fail("Unknown settings page.");
    if (!context.open_tool) return fail("The tool pages aren't available in this mode.");
    if (auto failed = context.open_tool(page->get<std::string>())) return fail(*failed);
    return answer(nullptr);
  }
  if (operation == "speech" || operation == "speech_model") {
    // A headset's speech requests are answered by the service itself.
    if (from_headset) return fail(kUnknown);
    if (!context.service_request) return fail("The Ombrel service is unavailable.");
    return context.service_request(request);
  }
  return fail(kUnknown);
}

}  // namespace ombrel_desktop::macos
