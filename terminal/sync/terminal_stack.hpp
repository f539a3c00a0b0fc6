#pragma once
// What a run of the sync host starts below itself: the built-in terminal
// service on its socket, a backend connection to it, and the terminal hub
// over that backend. The terminal service and the hub live in their own
// folders; a TerminalStack puts them together for the host, and tests give
// the host stand-ins for them.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "terminal/multiplexer/commands.hpp"
#include "terminal/sync/hub_port.hpp"
#include "terminal/sync/sync_error.hpp"

namespace ombrel_tmux_sync::host {

// The start settings of the built-in terminal service.
struct TerminalServiceConfig {
  pelk_tmux::control::Tmux tmux;
  std::filesystem::path socket;  // the terminal service socket
  std::string session;
  std::filesystem::path store;  // terminals/state.json
  std::optional<std::filesystem::path> home;
  std::uint16_t default_columns = 120;
  std::uint16_t default_rows = 36;
  std::filesystem::path filters;  // terminals/filters.json
};

// A running terminal service; destroying it stops it and removes its socket
// file when that is still its own.
class RunningTerminalService {
 public:
  virtual ~RunningTerminalService() = default;
  virtual std::filesystem::path socket() const = 0;
};

// A connected backend of the terminal service socket, before the hub owns it.
// Its requests block; they run on a thread of their own.
class BackendConnection {
 public:
  virtual ~BackendConnection() = default;
  virtual std::string session_name() const = 0;
  // One request; the response's result, or the transport or error response.
  virtual Outcome<nlohmann::json> request(const std::string& operation, const nlohmann::json& params,
                                          const std::optional<std::string>& idempotency_key) = 0;
};

struct HubSettings {
  std::size_t first = 4096;
  std::chrono::milliseconds flush_interval{16};
  std::chrono::milliseconds checksum_interval{2000};
  std::chrono::milliseconds stats_interval{1000};
  std::chrono::milliseconds reattach_delay{500};
};

class TerminalStack {
 public:
  virtual ~TerminalStack() = default;
  // Starts the terminal service on the calling runtime.
  virtual boost::asio::awaitable<Outcome<std::unique_ptr<RunningTerminalService>>> start_service(
      TerminalServiceConfig config) = 0;
  // Connects to the service's socket (blocking: called on a thread of its own).
  virtual Outcome<std::unique_ptr<BackendConnection>> connect(const std::string& session,
                                                              const std::filesystem::path& socket) = 0;
  // Starts the hub over the backend on `executor` (the host's runtime).
  virtual Outcome<std::shared_ptr<hub::HubPort>> start_hub(boost::asio::any_io_executor executor,
                                                           std::unique_ptr<BackendConnection> backend,
                                                           const HubSettings& settings) = 0;
};

// The system's own stack: the terminal service of terminal/service and
// the hub of terminal/hub.
std::shared_ptr<TerminalStack> builtin_terminal_stack();

// The stack the sync worker uses from its next host start on: the one set
// here, else the built-in one. A host given no stack at all fails with
// kStackMissing.
void set_terminal_stack(std::shared_ptr<TerminalStack> stack);
std::shared_ptr<TerminalStack> terminal_stack();
inline constexpr const char* kStackMissing = "the built-in terminal service is not part of this program";

// A fresh idempotency key: "pelk-" and 32 hex digits from /dev/urandom.
std::string unique_key();

}  // namespace ombrel_tmux_sync::host
