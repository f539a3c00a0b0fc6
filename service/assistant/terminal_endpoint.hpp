#pragma once
// Where the terminal service socket (pelk.terminal/2 JSON lines) is, and how
// the service opens a connection to it.
#include <optional>
#include <stdexcept>
#include <string>

namespace ombrel::service {

// The error of the terminal client and its local operations; what() is the
// message the headset sees.
class TerminalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

struct TerminalEndpoint {
  // The service's --terminal-socket; absent: ask the terminal sync service.
  std::optional<std::string> socket;

  // The socket path to connect to now: `socket`, else the sync service's.
  std::string resolvedPath() const;

  // Connects a blocking Unix stream socket (3 s send timeout, optional receive
  // timeout in whole seconds) and returns its descriptor. Throws
  // TerminalFailure with the message the headset sees.
  static int open(const std::string& path, std::optional<int> receiveTimeoutSeconds = std::nullopt);
};

// The terminal sync service's socket path (ombrel_tmux_sync_socket, copied and
// released). Empty when the terminal sync library is not part of this program.
std::string syncServiceSocketPath();

}  // namespace ombrel::service
