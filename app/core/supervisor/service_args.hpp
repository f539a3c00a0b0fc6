#pragma once
// The command lines of the two supervised service instances, computed from the
// app's own arguments.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel_desktop::tmux_sync {

struct MainInstance {
  std::vector<std::string> args;
  // The terminal sync control socket; present exactly when terminal sync is on.
  std::optional<std::filesystem::path> controlSocket;
};

// The main instance's arguments: the app arguments without the terminal
// options the app decides itself, then either "--no-terminals" or
// "--tmux-sync --tmux-sync-scope <identifier>".
MainInstance options(const std::vector<std::string>& appArgs, const std::string& identifier);

}  // namespace ombrel_desktop::tmux_sync

namespace ombrel_desktop::display {

struct ServeArgs {
  std::vector<std::string> args;
  uint16_t port = 7277;
};

// The display-streaming instance's arguments, or none when the app arguments
// ask for a mode that has no display streaming.
std::optional<ServeArgs> serve_args(const std::vector<std::string>& appArgs);

}  // namespace ombrel_desktop::display
