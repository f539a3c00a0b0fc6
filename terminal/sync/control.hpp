#pragma once
// The terminal sync control socket: the desktop app writes one JSON command
// per line and reads one compact JSON reply line per command (status,
// waiting, approve, reject, revoke, link).
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "terminal/sync/hub_port.hpp"
#include "platform/local_listener.hpp"
#include "terminal/sync/pairing.hpp"
#include "terminal/sync/sync_error.hpp"

namespace ombrel_tmux_sync::control {

struct ControlInfo {
  std::string listen;       // e.g. "127.0.0.1:7272"
  std::string fingerprint;  // of the headset TLS certificate
  std::string terminal_backend = "tmux";
};

struct Context {
  std::shared_ptr<hub::HubPort> hub;
  std::shared_ptr<pairing::Pairing> pairing;
  std::shared_ptr<const ControlInfo> info;
};

// Longest request line read; a longer one closes the connection.
inline constexpr std::size_t kMaxLine = 1 << 20;

// The reply to one parsed request.
boost::asio::awaitable<nlohmann::json> handle(const nlohmann::json& request, const Context& context);

// The reply to one line, as sent (without the newline).
boost::asio::awaitable<std::string> reply_to_line(std::string_view line, const Context& context);

// Serves one accepted connection to its end.
boost::asio::awaitable<void> serve(ombrel::platform::LocalListener::Socket socket, Context context);

// Binds `path` and serves every connection; ends only with an error
// ("binding <path>: ..." or the accept error).
boost::asio::awaitable<SyncError> run(std::filesystem::path path, Context context);

// How a command that is not a text is named in "unknown command {}":
// None, or Some("...") with the text escaped.
std::string describe_command(const nlohmann::json& request);

}  // namespace ombrel_tmux_sync::control
