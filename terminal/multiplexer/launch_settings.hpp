#pragma once
// Where the system's tmux comes from and where its files live: the tmux
// executable, the server socket, the sync state directory and its
// "terminals" folder, and the `Tmux` value every tmux child is started from.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "terminal/multiplexer/commands.hpp"

namespace pelk_tmux::launch {

// The configured executable, else $OMBREL_TMUX_BINARY, else $PELK_TMUX, else
// "ombrel-tmux" beside the running executable when that file exists, else the
// bare name "tmux" (looked up in PATH when started). Fails only when the
// running executable's path cannot be read.
std::optional<std::filesystem::path> tmux_executable(const std::optional<std::filesystem::path>& configured,
                                                     std::error_code& error);

// The configured socket path (the service takes it from $OMBREL_TMUX_SOCKET),
// used with -S; else the socket name "ombrel", used with -L.
std::variant<control::Tmux::SocketName, control::Tmux::SocketPath> tmux_socket(
    const std::optional<std::filesystem::path>& configured);
// $OMBREL_TMUX_SOCKET when set and not empty.
std::optional<std::filesystem::path> socket_from_environment();

// The sync state directory: $OMBREL_TMUX_STATE, else $PELK_BRIDGE_STATE (both
// taken as they are), else "dev.brevant.ombrel/tmux-state" in the user's data
// folder (${XDG_DATA_HOME:-$HOME/.local/share}); the older
// "dev.brevant.pelk.bridge" there is used only while the current folder does
// not exist and the older one does. Creates nothing.
std::filesystem::path state_directory();

// The terminals folder inside the state directory.
inline std::filesystem::path terminals_directory(const std::filesystem::path& state) { return state / "terminals"; }

// Writes the built-in configuration into `terminals` and returns the `Tmux`
// value with the cleaned environment and the UTF-8 locale.
std::optional<control::Tmux> make_tmux(const std::filesystem::path& terminals,
                                       const std::optional<std::filesystem::path>& executable,
                                       const std::optional<std::filesystem::path>& socket, std::error_code& error);

}  // namespace pelk_tmux::launch
