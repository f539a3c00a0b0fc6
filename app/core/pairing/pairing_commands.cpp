#include "app/core/pairing/pairing_commands.hpp"

#include "app/core/keys/api_keys.hpp"
#include "app/core/app_config.hpp"
#include "app/core/keys/consent_receipts.hpp"
#include "app/core/settings/desktop_settings.hpp"
#include "app/core/settings/headset_requests.hpp"
#include "app/core/settings/settings_commands.hpp"
#include "app/core/screenshots/screenshots.hpp"
#include "app/core/pairing/terminal_pairing.hpp"
#include "app/extensions/inventory.hpp"

namespace ombrel_desktop::ipc::bodies {

namespace {

Answer view_or_error(const std::pair<std::optional<link_pairing::View>, std::string>& result) {
  if (!result.first) return Answer::failure(result.second);
  return Answer::success(Json::parse(result.first->dump()));
}

Answer text_or_error(const std::optional<std::string>& error) {
  return error ? Answer::failure(*error) : Answer::success();
}

Answer command_text(const macos::CommandText& reply) {
  return reply.ok ? Answer::success(reply.text) : Answer::failure(reply.text);
}

std::filesystem::path screenshots_folder(const macos::Helpers& helpers) {
  return helpers.link_directory / "screenshots";
}

const char* kNoPairing = "Headset link pairing isn't available in this mode.";

}  // namespace

Answer start_link_pairing(const Args&, const macos::Helpers& helpers) {
  if (!helpers.link_pairing) return Answer::failure(kNoPairing);
  return view_or_error(helpers.link_pairing->start());
}

Answer link_pairing_status(const Args&, const macos::Helpers& helpers) {
  if (!helpers.link_pairing) return Answer::failure(kNoPairing);
  return Answer::success(Json::parse(helpers.link_pairing->status().dump()));
}

Answer approve_link_pairing(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.link_pairing) return Answer::failure(kNoPairing);
  return view_or_error(helpers.link_pairing->approve(args.str("verification")));
}

Answer cancel_link_pairing(const Args&, const macos::Helpers& helpers) {
  if (helpers.link_pairing) helpers.link_pairing->cancel();
  return Answer::success();
}

Answer approve_pairing(const Args& args, const macos::Helpers& helpers) {
  std::optional<tmux_sync::Client> client;
  if (helpers.control_socket) client.emplace(*helpers.control_socket);
  return command_text(macos::approve_pairing(client ? &*client : nullptr, args.str("code")));
}

Answer reject_pairing(const Args&, const macos::Helpers& helpers) {
  std::optional<tmux_sync::Client> client;
  if (helpers.control_socket) client.emplace(*helpers.control_socket);
  return command_text(macos::reject_pairing(client ? &*client : nullptr));
}

Answer unpair_headset(const Args& args, const macos::Helpers& helpers) {
  std::optional<tmux_sync::Client> client;
  if (helpers.control_socket) client.emplace(*helpers.control_socket);
  return command_text(macos::unpair_headset(client ? &*client : nullptr, args.str("id")));
}

Answer set_api_key(const Args& args, const macos::Helpers& helpers) {
  bool bundled = false;
  for (const auto& service : helpers.services) bundled |= service->name() == kMainInstance;
  if (!bundled) return Answer::failure("ombrel-desktop-service isn't bundled");
  return text_or_error(keychain::set_api_key(args.str("provider"), args.str("key")));
}

Answer delete_api_key(const Args& args, const macos::Helpers&) {
  return text_or_error(keychain::delete_api_key(args.str("provider")));
}

Answer set_ai_sharing(const Args& args, const macos::Helpers& helpers) {
  return text_or_error(ai_sharing::set(helpers.link_directory, args.str("provider"), args.flag("allow")));
}

Answer set_wispr_consent(const Args& args, const macos::Helpers& helpers) {
  // Dictation through Wispr Flow needs its extension; withdrawing needs nothing.
  if (args.flag("allow")) {
    auto folder = extensions::extensions_directory();
    if (!folder) return Answer::failure(folder.error());
    if (!extensions::package::wispr_flow_enabled(*folder))
      return Answer::failure("Install and enable the Wispr Flow extension first.");
  }
  if (auto error = ai_sharing::write_receipt(helpers.link_directory / ai_sharing::kWisprReceipt, args.flag("allow")))
    return Answer::failure(*error);
  // The service re-reads the consent and publishes its speech status again.
  macos::refresh_speech(helpers);
  return Answer::success();
}

Answer screenshot_list(const Args&, const macos::Helpers& helpers) {
  auto view = screenshots::list(screenshots_folder(helpers));
  if (!view.ok()) return Answer::failure(view.error);
  return Answer::success(view.value->to_json());
}

Answer screenshot_preview(const Args& args, const macos::Helpers& helpers) {
  auto bytes = screenshots::read(screenshots_folder(helpers), args.str("id"));
  if (!bytes.ok()) return Answer::failure(bytes.error);
  return Answer::binary(std::move(*bytes.value));
}

Answer screenshot_thumbnail(const Args& args, const macos::Helpers& helpers) {
  auto jpeg = screenshots::thumbnail(screenshots_folder(helpers), args.str("id"));
  if (!jpeg.ok()) return Answer::failure(jpeg.error);
  return Answer::binary(std::move(*jpeg.value));
}

Answer screenshot_copy(const Args& args, const macos::Helpers& helpers) {
  auto bytes = screenshots::read(screenshots_folder(helpers), args.str("id"));
  if (!bytes.ok()) return Answer::failure(bytes.error);
  return text_or_error(screenshots::copy(*bytes.value));
}

Answer screenshot_auto_copy(const Args& args, const macos::Helpers& helpers) {
  return text_or_error(screenshots::set_auto_copy(screenshots_folder(helpers), args.flag("enabled")));
}

Answer desktop_settings(const Args& args, const macos::Helpers& helpers) {
  auto context = macos::desktop_settings_context(helpers);
  nlohmann::json request = {{"operation", args.str("operation")},
                            {"args", nlohmann::json::parse(args.values.at("args").dump())}};
  auto answer = macos::run_desktop_settings(request, false, context);
  if (!answer.ok()) return Answer::failure(answer.error);
  return Answer::success(Json::parse(answer.value->dump()));
}

}  // namespace ombrel_desktop::ipc::bodies
