#pragma once
// Connections to the terminal service socket (pelk.terminal/2, one JSON
// object per line) with blocking, time-limited reads.
//
// LineConnection is one connected Unix stream socket with a reader and a
// writer handle and a buffered line reader: a line cut by a time-out stays
// buffered and is completed by the next read.
//
// RawStream is one stream over a connection of its own: it sends the opening
// request, then reads stream items; control requests of the stream (viewer
// resize and release) travel on the same connection, and stream items that
// arrive while one waits are kept for later polls.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/hub/backend.hpp"

namespace pelk_bridge::raw {

using Json = nlohmann::json;
using backend::BackendError;
using backend::Duration;

// A link to a terminal service running in this process: requests and
// replies travel as JSON values, with no socket and no text.
class LocalLink {
 public:
  virtual ~LocalLink() = default;
  // Queues one request; false once the connection has ended.
  virtual bool send(Json request) = 0;
  // Ends the connection as the end of a socket would.
  virtual void close() = 0;

  // How the service answered a typed call: nothing when it was done, else
  // the error's code and message, as a response would carry them.
  struct Refusal {
    std::string code;
    std::string message;
  };
  using Answer = std::function<void(std::optional<Refusal>)>;
  // Whether this link takes the typed input calls below.
  virtual bool typed() const { return false; }
  // terminal.input.write and terminal.input.keys with typed values, queued
  // in order with the requests of `send`; `answer` gets the outcome on the
  // service's thread. False once the connection has ended (or when the link
  // is not typed).
  virtual bool write(const std::string& terminal, const std::string& text, const std::optional<std::string>& key,
                     Answer answer) {
    (void)terminal, (void)text, (void)key, (void)answer;
    return false;
  }
  virtual bool keys(const std::string& terminal, const std::vector<std::string>& keys,
                    const std::optional<std::string>& key, Answer answer) {
    (void)terminal, (void)keys, (void)key, (void)answer;
    return false;
  }
};
// Opens a link to the service of `socket` when that service runs in this
// process, else nothing. `deliver` gets each message the service sends and
// then nothing once the connection has ended.
using LocalConnector = std::function<std::unique_ptr<LocalLink>(
    const std::filesystem::path& socket, std::function<void(std::optional<Json>)> deliver)>;
// Set once by the program that runs the service and its clients together.
void set_local_connector(LocalConnector connector);

class LineConnection {
 public:
  // Connects to `path` (in the process when its service runs here); refuses
  // a socket served by another user.
  static Result<LineConnection, BackendError> connect(const std::filesystem::path& path);

  LineConnection(LineConnection&& other) noexcept;
  LineConnection& operator=(LineConnection&& other) noexcept;
  LineConnection(const LineConnection&) = delete;
  ~LineConnection();

  // Writes `line` (without its newline) and a newline, whole.
  std::optional<BackendError> write_line(const std::string& line);
  // Sends one request value (as a line on a socket).
  std::optional<BackendError> write_request(const Json& request);
  // Waits at most `timeout` (at least 1 ms) for a whole line: the parsed
  // value, nothing when no whole line came in time, or the error ("connection
  // closed" at end of input, "bad line: ..." for a line that is not JSON).
  Result<std::optional<Json>, BackendError> read_line(Duration timeout);
  // Shuts both directions down; errors ignored.
  void shutdown();

  // A connection to a service in this process: nothing when there is none
  // (no socket is tried).
  static std::optional<LineConnection> connect_in_process(const std::filesystem::path& path);

  // Takes a message (true) or leaves it for read_line (false). Called on the
  // service's thread as each message arrives, in order; must not block.
  using Taker = std::function<bool(Json& message)>;
  // From now on every message `take` accepts goes to it as it arrives, those
  // already waiting first, instead of waiting for read_line; the end of the
  // connection still comes through read_line, and `ended` (when given) is
  // called once at the end, on the thread that ends it. False, with nothing
  // taken, when the connection is not to a service in this process.
  bool hand_over(Taker take, std::function<void()> ended = nullptr);
  bool in_process() const { return inbox_ != nullptr; }
  // The link of a connection in this process that takes typed calls.
  LocalLink* typed_link() const { return link_ && link_->typed() ? link_.get() : nullptr; }

 private:
  // Messages of an in-process link, filled on the service's thread.
  struct Inbox {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Json> messages;
    bool ended = false;
    Taker take;  // messages it accepts skip the queue
    std::function<void()> on_end;
  };
  static std::optional<LineConnection> open_in_process(const LocalConnector& connector,
                                                       const std::filesystem::path& path);
  LineConnection(int reader, int writer) : reader_(reader), writer_(writer) {}
  LineConnection(std::shared_ptr<Inbox> inbox, std::unique_ptr<LocalLink> link)
      : inbox_(std::move(inbox)), link_(std::move(link)) {}
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<LocalLink> link_;
  int reader_ = -1;
  int writer_ = -1;
  std::string buffer_;  // bytes read past the current line
  std::string line_;    // the line read so far
};

// One request line: {"id","idempotency_key"?,"operation","params","protocol","type"}.
std::string request_line(const Json& id, const std::string& operation, const Json& params,
                         const std::optional<std::string>& idempotency_key = std::nullopt);
// The same request as a value.
Json request_value(const Json& id, const std::string& operation, const Json& params,
                   const std::optional<std::string>& idempotency_key = std::nullopt);

// value[outer][inner] when both levels are there.
const Json* member(const Json& value, std::string_view outer, std::string_view inner);
// "/error/message" of a refusal, "rejected" when it has none.
std::string error_message(const Json& response);

// "stream_" and 32 lowercase hexadecimal digits, different for every call.
std::string new_stream_id();

class RawStream {
 public:
  struct Polled {
    enum class Kind { Item, Idle, Ended };
    Kind kind = Kind::Idle;
    Json item;
    std::string reason;
  };

  // Opens `operation` with {"machine": "current", "session": "current",
  // "stream_id": <new>} overridden by `params`.
  static Result<RawStream, BackendError> open(const std::filesystem::path& path, const std::string& operation,
                                              const Json& params);

  Result<Polled, BackendError> poll(Duration timeout);
  // Sends a request on the stream's connection; returns its id ("1", "2", …).
  Result<std::string, BackendError> send(const std::string& operation, const Json& params);
  // A control request with the stream's saved params overridden by `params`;
  // the response's result.
  Result<Json, BackendError> control(const std::string& operation, const Json& params);
  Result<std::optional<Json>, BackendError> read_line(Duration timeout) { return connection_.read_line(timeout); }
  // Hands every later stream item (those kept by control first) to `item`
  // as it arrives, on the service's thread, instead of keeping it for poll;
  // poll then yields only the end. False when the stream is not to a
  // service in this process.
  bool hand_items(std::function<void(Json item)> item);
  void cancel();

  bool ended() const { return ended_; }
  const std::optional<std::string>& lease() const { return lease_; }
  const Json& saved_params() const { return saved_params_; }

 private:
  explicit RawStream(LineConnection connection) : connection_(std::move(connection)) {}
  LineConnection connection_;
  std::deque<Json> pending_;
  std::optional<std::string> lease_;
  Json saved_params_ = Json::object();
  std::uint64_t next_id_ = 1;
  bool ended_ = false;
};

}  // namespace pelk_bridge::raw
