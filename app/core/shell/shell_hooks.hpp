#pragma once
// What background parts of the app ask of the shell: the tray's count of
// headsets waiting for terminal pairing approval, and showing a tool page.
// The shell installs its functions when it has a tray and windows; until then
// (or without a display) the calls do nothing. The hooks are called from
// background threads (the pairing watch, tasks answering headsets), so they
// hand their work to the shell's main loop themselves.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ombrel_desktop::macos {

struct ShellHooks {
  std::function<void(uint64_t waiting)> set_waiting;
  // Shows the tool page `page`; an error text when it cannot.
  std::function<std::optional<std::string>(const std::string& page)> open_tool;
};

// Replaces the installed hooks; callable from any thread.
void install_shell_hooks(ShellHooks hooks);

// Each runs the installed hook, if any.
void tray_set_waiting(uint64_t waiting);
std::optional<std::string> open_desktop_tool(const std::string& page);

}  // namespace ombrel_desktop::macos
