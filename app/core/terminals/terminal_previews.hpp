#pragma once
// Read-only pictures of the headset's terminals for the Terminals page: the
// visible text of every live pane of the system's tmux server, and opening
// that server in a terminal window on this computer.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "terminal/multiplexer/commands.hpp"

namespace ombrel_desktop::terminal_previews {

struct Preview {
  std::string id;
  std::string title;
  std::optional<std::string> workspace;
  std::optional<std::string> window;
  std::string cwd;
  std::optional<std::string> text;
};

// In the record's member order.
nlohmann::ordered_json to_json(const Preview& preview);

// The tmux the previews ask: OMBREL_TMUX_BINARY, PELK_TMUX, the app's own
// ombrel-tmux, else "tmux"; the socket of OMBREL_TMUX_SOCKET, else the name "ombrel".
pelk_tmux::control::Tmux invocation();

// One preview per live pane in the server's pane order; an empty list when
// no server runs; else the failure text.
std::variant<std::vector<Preview>, std::string> collect(const pelk_tmux::control::Tmux& tmux,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace ombrel_desktop::terminal_previews

namespace ombrel_desktop::tmux_sync {

// The shell command a terminal window runs to attach to `tmux`'s server; when
// the attach fails, what tmux said goes to the file "said" and its status to
// "ended" in the folder `report`.
std::string attach_command(const pelk_tmux::control::Tmux& tmux, const std::filesystem::path& report);

// Opens a terminal window (x-terminal-emulator) attached to `tmux`'s server,
// the one the previews read. Empty once a new client is attached, else why
// not: no server, no terminal program, a window that closed at once (with
// what tmux said), or none attached within 10 s.
std::string open_on_computer(const pelk_tmux::control::Tmux& tmux);

}  // namespace ombrel_desktop::tmux_sync
