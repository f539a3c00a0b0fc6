#pragma once
// pelk.terminal/2 on the terminal service socket: one JSON value per line.
// Requests come in; responses, stream items and stream ends go out. Each
// connection reads and handles its requests one at a time; mutations of all
// connections are serialized and replayed by idempotency key.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "platform/local_listener.hpp"
#include "terminal/multiplexer/server_core.hpp"
#include "terminal/multiplexer/server_ops.hpp"

namespace pelk_tmux::server {

inline constexpr const char* kProtocol = "pelk.terminal/2";
// Longest request line, its line feed included.
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// Bytes a client may leave unread before its connection is closed.
inline constexpr std::size_t kMaxOutgoing = 64 * 1024 * 1024;
// Unsent bytes above which a connection's further request lines wait until
// its writer has sent enough: a client that reads gets every response.
inline constexpr std::size_t kPauseRequests = 8 * 1024 * 1024;

nlohmann::json response(const nlohmann::json& id, const ops::Value& outcome);
nlohmann::json stream_item(const std::string& streamId, nlohmann::json item);
nlohmann::json stream_end(const std::string& streamId, const std::string& reason);

// Compares two JSON values as idempotency does: members regardless of
// order, numbers by kind (integer or not) and value, so 1 and 1.0 differ.
bool same_params(const nlohmann::json& a, const nlohmann::json& b);
// A digest of the parameters in that sense; records keep this, not the parameters.
std::string params_digest(const nlohmann::json& params);

// The task of one accepted connection. A peer of another user is refused.
asio::awaitable<void> connection(asio::local::stream_protocol::socket socket, std::shared_ptr<Core> core);

// The running service: the socket, the core, the refresh task, the pane
// output loop and the accept loop. Destroying it stops them and removes the
// socket file.
class Facade {
 public:
  static std::unique_ptr<Facade> start(asio::any_io_executor executor, Config config, std::error_code& error,
                                       std::string& message);
  ~Facade();
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  Facade() = default;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ombrel::platform::LocalListener> listener_;
  std::shared_ptr<bool> stop_ = std::make_shared<bool>(false);
  control::NoticeSender notices_;
};

}  // namespace pelk_tmux::server
