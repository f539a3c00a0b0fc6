#pragma once
// One run of the terminal sync host: state directory, TLS identity, the
// headset port on 127.0.0.1, the built-in terminal service, the hub, the
// pairing store, and then the two accept loops (headsets on the tmux sync
// port, the desktop app on the control socket) until one of them fails.
#include <boost/asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "terminal/sync/control.hpp"
#include "terminal/sync/headset_server.hpp"
#include "terminal/sync/terminal_stack.hpp"

namespace ombrel_tmux_sync::host {

struct Config {
  std::filesystem::path state_dir;
  std::string session;
  std::optional<std::filesystem::path> terminal_socket;
  std::optional<std::filesystem::path> tmux_socket;  // $OMBREL_TMUX_SOCKET
  std::uint16_t port = 0;
};

inline constexpr const char* kServerId = "ombrel-tmux-sync/0.2.0";

// Where things of a run stand, for whoever watches (tests, diagnostics).
struct RunInfo {
  std::string listen;  // "127.0.0.1:<port>"
  std::string fingerprint;
  std::filesystem::path terminal_socket;
  std::filesystem::path control_socket;
};

// The terminal service settings for a host start: the tmux executable
// ($OMBREL_TMUX_BINARY, $PELK_TMUX, "ombrel-tmux" beside this program, else
// "tmux"), its server (-S <tmux_socket> or -L ombrel), terminals/tmux.conf
// (written), the environment changes, the service socket, store, home,
// 120x36 and filters.json.
Outcome<TerminalServiceConfig> service_config(const std::optional<std::filesystem::path>& terminal_socket,
                                              const std::optional<std::filesystem::path>& tmux_socket,
                                              const std::filesystem::path& state_dir, const std::string& session);

// Starts the built-in terminal service through the stack.
boost::asio::awaitable<Outcome<std::unique_ptr<RunningTerminalService>>> start_tmux(
    TerminalStack& stack, const std::optional<std::filesystem::path>& terminal_socket,
    const std::optional<std::filesystem::path>& tmux_socket, const std::filesystem::path& state_dir,
    const std::string& session);

// Connects the backend and makes sure the session has a screen (blocking).
Outcome<std::unique_ptr<BackendConnection>> connect_tmux(TerminalStack& stack, const std::string& session,
                                                         const std::filesystem::path& socket);

// What a waiting headset handed over without its address is listed as
// coming from.
inline constexpr const char* kThroughRelay = "the link relay";

// Hands a connected stream socket to the headset server of the run under
// way, as a headset connection of this process (the link relay's channel);
// it takes the descriptor and returns true, or returns false when no run
// serves headsets now. `peer` is the headset's own address ("address:port"),
// empty when it is not known.
bool hand_over(int fd, std::string peer);

// One whole run; returns only with the error that ended it. `started` is
// called once both loops are about to run.
boost::asio::awaitable<SyncError> run(Config config, std::filesystem::path control_socket,
                                      std::shared_ptr<TerminalStack> stack,
                                      std::function<void(const RunInfo&)> started = {});

}  // namespace ombrel_tmux_sync::host
