#pragma once
// pelk.terminal/2 on the terminal service socket: one JSON value per line.
// Requests come in; responses, stream items and stream ends go out. Each
// connection reads and handles its requests one at a time; mutations of all
// connections are serialized and replayed by idempotency key.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/local_listener.hpp"
#include "terminal/service/server_core.hpp"
#include "terminal/service/server_ops.hpp"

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

// A mutation as every road carries it out: under the mutation lock, refused
// without an idempotency key (operations of the table), replayed or refused
// as a conflict by its key, remembered once done. `digest` gives the
// params_digest of its parameters (asked for only when a record is there
// to compare with, or once `run` has carried the mutation out).
asio::awaitable<ops::Value> keyed_mutation(std::shared_ptr<Core> core, std::string name,
                                           std::optional<std::string> key, std::function<std::string()> digest,
                                           std::function<asio::awaitable<ops::Value>()> run);

// The task of one accepted connection. A peer of another user is refused.
asio::awaitable<void> connection(asio::local::stream_protocol::socket socket, std::shared_ptr<Core> core);

// A connection from inside this process: requests go in and responses and
// stream messages come out as JSON values, handled exactly as those of a
// socket connection, with no socket and no text in between.
class LocalConnection {
 public:
  // Gets every outgoing message on the service's executor, then nothing
  // once the connection has ended.
  using Deliver = std::function<void(std::optional<nlohmann::json>)>;
  static std::shared_ptr<LocalConnection> open(std::shared_ptr<Core> core, Deliver deliver);
  // Queues one request (from any thread); false once the connection ended.
  bool send(nlohmann::json request);
  // A typed call, carried out on the service's executor in its turn among
  // the requests (see direct_calls.hpp); false once the connection ended.
  using Call = std::function<asio::awaitable<void>(std::shared_ptr<Core>)>;
  bool call(Call call);
  // Ends the connection as the end of a socket would (from any thread).
  void close();
  ~LocalConnection() { close(); }

  // What the caller and the connection's task share. Nothing of the
  // service's runtime is touched from outside once its task is gone, so a
  // caller may outlive the runtime.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The core of the terminal service serving `socket` in this process, if any.
std::shared_ptr<Core> core_serving(const std::filesystem::path& socket);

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
