// The app's commands: the table the pages call, with their bodies.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "app/core/supervisor/app_status.hpp"
#include "app/core/casting/cast_commands.hpp"
#include "app/core/extensions/extension_commands.hpp"
#include "app/core/ipc/ipc.hpp"
#include "app/core/shell/permissions.hpp"
#include "app/core/packs/pack_commands.hpp"
#include "app/core/pairing/pairing_commands.hpp"
#include "app/core/settings/settings_commands.hpp"

extern char** environ;

namespace ombrel_desktop::ipc {

namespace {

// The download page of the one supported outside integration.
const char* kWisprFlowSite = "https://wisprflow.ai/downloads";

Answer openIntegrationSite(const Args& args, const macos::Helpers&) {
  if (args.str("provider") != "wispr-flow") return Answer::failure("Unknown integration");
  const char* argv[] = {"xdg-open", kWisprFlowSite, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return Answer::failure(std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Answer::failure("Could not open the integration website");
  return Answer::success();
}

}  // namespace

std::vector<Command> appCommands() {
  using K = Kind;
  const Param window{"window", K::window}, app{"app", K::app};
  auto privacy = [](std::optional<std::string> (*open)(const std::string&, const std::string&)) -> Body {
    return [open](const Args& a, const macos::Helpers&) {
      auto failed = open(a.str("kind"), "xdg-open");
      return failed ? Answer::failure(*failed) : Answer::success();
    };
  };
  return {
      {"packs", {}, Run::call, bodies::packs},
      {"status", {{"since", K::u64}}, Run::worker,
       [](const Args& a, const macos::Helpers& h) { return Answer::success(macos::status(h, a.u64("since"))); }},
      {"settings", {{"since", K::u64}}, Run::call, bodies::settings},
      {"pack_add", {{"paths", K::stringArray}}, Run::call, bodies::pack_add},
      {"cast_send", {{"request", K::json}, window}, Run::call, bodies::cast_send},
      {"cast_peer", {}, Run::call, bodies::cast_peer},
      {"pack_pick", {{"folder", K::boolean}}, Run::worker, bodies::pack_pick},
      {"cast_video", {{"channel", K::channel}, window}, Run::call, bodies::cast_video},
      {"pack_retry", {{"id", K::u64}}, Run::call, bodies::pack_retry},
      {"set_api_key", {{"provider", K::string}, {"key", K::string}}, Run::worker, bodies::set_api_key},
      {"viewer_open", {{"paused", K::boolean}, window}, Run::task, bodies::viewer_open},
      {"viewer_dock", {{"paused", K::boolean}, window}, Run::call, bodies::viewer_dock},
      {"pack_unlink", {{"id", K::u64}}, Run::call, bodies::pack_unlink},
      {"pack_resend", {{"id", K::u64}}, Run::call, bodies::pack_resend},
      {"pack_remove", {{"pack", K::string}}, Run::call, bodies::pack_remove},
      {"settings_set", {{"values", K::json}}, Run::call, bodies::settings_set},
      {"catalog_list", {{"local", K::optBool}}, Run::worker, bodies::catalog_list},
      {"pack_dismiss", {{"id", K::u64}}, Run::call, bodies::pack_dismiss},
      {"open_settings", {{"kind", K::string}}, Run::call, privacy(permissions::open_settings)},
      {"extension_run", {{"extension", K::string}, {"command", K::string}}, Run::worker, extensionRun},
      {"speech_status", {{"since", K::u64}}, Run::call, bodies::speech_status},
      {"speech_action", {{"payload", K::json}}, Run::call, bodies::speech_action},
      {"catalog_offer",
       {{"local", K::optBool}, {"path", K::string}, {"sha256", K::string}, {"name", K::string}, {"bytes", K::optU64}, app},
       Run::call, bodies::catalog_offer},
      {"set_ai_sharing", {{"provider", K::string}, {"allow", K::boolean}}, Run::worker, bodies::set_ai_sharing},
      {"delete_api_key", {{"provider", K::string}}, Run::worker, bodies::delete_api_key},
      {"extension_list", {}, Run::worker, extensionList},
      {"extension_pick", {}, Run::worker, extensionPick},
      {"reject_pairing", {}, Run::task, bodies::reject_pairing},
      {"unpair_headset", {{"id", K::string}}, Run::task, bodies::unpair_headset},
      {"restart_service", {{"name", K::optString}}, Run::task,
       [](const Args& a, const macos::Helpers& h) {
         macos::restart_service(a.optStr("name"), h);
         return Answer::success();
       }},
      {"settings_action", {{"action", K::string}}, Run::call, bodies::settings_action},
      {"ghost_cast_open", {{"shortcut", K::string}, {"showOutline", K::boolean}, {"recordingAspect", K::optString}, window},
       Run::task, bodies::ghost_cast_open},
      {"approve_pairing", {{"code", K::string}}, Run::task, bodies::approve_pairing},
      {"screenshot_list", {}, Run::call, bodies::screenshot_list},
      {"screenshot_copy", {{"id", K::string}}, Run::call, bodies::screenshot_copy},
      {"desktop_settings", {{"operation", K::string}, {"args", K::json}}, Run::task, bodies::desktop_settings},
      {"ghost_cast_close", {app}, Run::call, bodies::ghost_cast_close},
      {"terminal_previews", {}, Run::task, bodies::terminal_previews},
      {"extension_install", {{"path", K::string}, {"sha256", K::string}}, Run::worker, extensionInstall},
      {"set_wispr_consent", {{"allow", K::boolean}, app}, Run::call, bodies::set_wispr_consent},
      {"catalog_thumbnail", {{"path", K::string}}, Run::worker, bodies::catalog_thumbnail},
      {"pack_accept_offer", {{"id", K::u64}}, Run::call, bodies::pack_accept_offer},
      {"request_permission", {{"kind", K::string}}, Run::call, privacy(permissions::request_permission)},
      {"ghost_cast_outline", {{"enabled", K::boolean}}, Run::call, bodies::ghost_cast_outline},
      {"start_link_pairing", {}, Run::call, bodies::start_link_pairing},
      {"screenshot_preview", {{"id", K::string}}, Run::worker, bodies::screenshot_preview},
      {"pack_dismiss_offer", {{"id", K::u64}}, Run::call, bodies::pack_dismiss_offer},
      {"cancel_link_pairing", {}, Run::call, bodies::cancel_link_pairing},
      {"link_pairing_status", {}, Run::call, bodies::link_pairing_status},
      {"approve_link_pairing", {{"verification", K::string}}, Run::call, bodies::approve_link_pairing},
      {"screenshot_auto_copy", {{"enabled", K::boolean}}, Run::call, bodies::screenshot_auto_copy},
      {"screenshot_thumbnail", {{"id", K::string}}, Run::worker, bodies::screenshot_thumbnail},
      {"open_terminals_on_mac", {}, Run::worker, bodies::open_terminals_on_mac},
      {"open_integration_site", {{"provider", K::string}}, Run::worker, openIntegrationSite},
      {"extension_open_folder", {}, Run::worker, extensionOpenFolder},
      {"extension_set_enabled", {{"id", K::string}, {"enabled", K::boolean}}, Run::worker, extensionSetEnabled},
      {"ghost_recording_chunk", {{"body", K::rawBody}, window}, Run::worker, bodies::ghost_recording_chunk},
      {"extension_send_layouts", {{"id", K::string}, app}, Run::call, bodies::extension_send_layouts},
      {"ghost_recording_finish", {{"generation", K::u32}, {"error", K::optString}, window}, Run::call, bodies::ghost_recording_finish},
      {"catalog_local_available", {app}, Run::call, bodies::catalog_local_available},
      {"extension_create_example", {}, Run::worker, extensionCreateExample},
  };
}

}  // namespace ombrel_desktop::ipc
