#pragma once
// How a main-port client reaches the terminal service: the endpoint it was
// given and the per-client terminal service that answers terminal requests.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/assistant/terminal_endpoint.hpp"

namespace ombrel::service {

// One client's terminal service: `request` works asynchronously and every
// answer, failures included, comes back through the emit callback.
class TerminalServiceHandle {
 public:
  virtual ~TerminalServiceHandle() = default;
  virtual void request(nlohmann::json request) = 0;
  // Returns once the service takes another request: at once unless a flood
  // of requests waits to be handled. The caller's frames wait meanwhile.
  virtual boost::asio::awaitable<void> room() = 0;
  // The requests given and not yet handled, and every later one, are
  // dropped: the client has closed.
  virtual void dropQueued() = 0;
  // Ends the service after the requests already given; `closed` runs when
  // it has (from any thread).
  virtual void close(std::function<void()> closed = {}) = 0;
};

using TerminalEmit = std::function<void(nlohmann::json)>;
using TerminalServiceFactory = std::function<std::shared_ptr<TerminalServiceHandle>(
    const TerminalEndpoint& endpoint, const std::filesystem::path& screenshotDirectory, TerminalEmit emit)>;

// The factory the clients use. Without one set, each client gets a
// TerminalService on the terminal service socket.
void setTerminalServiceFactory(TerminalServiceFactory factory);
std::shared_ptr<TerminalServiceHandle> makeTerminalService(const TerminalEndpoint& endpoint,
                                                           const std::filesystem::path& screenshotDirectory,
                                                           TerminalEmit emit);

// {"protocol": "pelk.terminal/2", "type": "response", "id": id, "ok": false,
//  "error": {"code": code, "message": message, "retryable": false}}
nlohmann::json terminalFailure(const std::string& id, const std::string& message, const std::string& code);

}  // namespace ombrel::service
