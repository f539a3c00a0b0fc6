#pragma once
// The terminal backend over the terminal service socket (pelk.terminal/2).
// Plain requests share one request connection under a lock held for the
// whole request (opened on first use, dropped after a transport failure so
// that no late answer is taken for a later request); the session events and
// every attachment get a connection of their own.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "terminal/hub/backend.hpp"
#include "terminal/hub/raw_stream.hpp"

namespace pelk_bridge::live {

using Json = nlohmann::json;
using backend::BackendError;

// "pelk-" and 32 lowercase hexadecimal digits from /dev/urandom.
std::string unique_key();

class LiveTerminal : public backend::TerminalBackend {
 public:
  // Reads the session snapshot; the session name becomes its
  // "/session/name" when that is a text.
  static Result<std::shared_ptr<LiveTerminal>, BackendError> connect(std::string session_name,
                                                                     std::filesystem::path socket);

  // One request on the request connection: the response's result.
  Result<Json, BackendError> request(const std::string& operation, const Json& params,
                                     const std::optional<std::string>& idempotency_key = std::nullopt);

  const std::filesystem::path& socket_path() const { return socket_; }

  std::string session_name() const override;
  Result<std::unique_ptr<backend::SessionStream>, BackendError> events() override;
  Result<std::unique_ptr<backend::Attachment>, BackendError> attach(const std::string& terminal) override;
  backend::Done write(const std::string& terminal, const std::string& text,
                      const std::optional<std::string>& key) override;
  backend::Done keys(const std::string& terminal, const std::vector<std::string>& chords,
                     const std::optional<std::string>& key) override;
  backend::Done mouse(const std::string& terminal, const backend::MouseInput& input,
                      const std::optional<std::string>& key) override;
  backend::Done focus_direction(const topology::PanePath& path, backend::PaneDirection direction,
                                const std::optional<std::string>& key) override;
  backend::Done focus_pane(const topology::PanePath& path, const std::optional<std::string>& key) override;
  backend::Done focus_tab(const topology::PanePath& path, const std::string& tab,
                          const std::optional<std::string>& key) override;

  // Through a connection of its own to a terminal service in this process;
  // false when the service runs elsewhere.
  bool start_call(const std::function<void(backend::TerminalBackend&)>& call,
                  std::function<void(backend::Done)> finished) override;

  static Json pane_params(const topology::PanePath& path);
  static Json mouse_params(const std::string& terminal, const backend::MouseInput& input);

  LiveTerminal(std::string session_name, std::filesystem::path socket)
      : socket_(std::move(socket)), session_name_(std::move(session_name)) {}

 private:
  struct RequestConnection {
    raw::LineConnection connection;
    std::uint64_t next = 1;
  };
  // Requests started without waiting, by request id, and whether their
  // connection has ended.
  struct Waiting {
    std::function<void(backend::Done)> finished;
    std::string operation;
    std::optional<std::string> terminal;  // the terminal the request names
  };
  struct Started {
    std::mutex lock;
    std::map<std::string, Waiting> waiting;
    bool ended = false;
  };
  struct StartConnection {
    raw::LineConnection connection;
    std::shared_ptr<Started> started;
    std::uint64_t next = 1;
  };
  class Starter;

  backend::Done mutation(const std::string& operation, const Json& params, const std::optional<std::string>& key);
  // Sends a mutation on the starting connection; `finished` gets its outcome.
  backend::Done start(const std::string& operation, const Json& params, const std::optional<std::string>& key,
                      std::function<void(backend::Done)> finished);
  // Starts a typed input call through `send` when the starting connection
  // takes them (taking `finished`); nothing, with `finished` left, when not.
  using TypedSend = std::function<bool(raw::LocalLink& link, raw::LocalLink::Answer answer)>;
  std::optional<backend::Done> start_typed(const std::string& operation, const std::string& terminal,
                                           const TypedSend& send, std::function<void(backend::Done)>& finished);

  const std::filesystem::path socket_;
  mutable std::mutex name_lock_;
  std::string session_name_;
  std::mutex request_lock_;
  std::optional<RequestConnection> requests_;
  std::mutex start_lock_;
  std::optional<StartConnection> starts_;
};

// The session event stream ("session.events").
class RawEvents : public backend::SessionStream {
 public:
  explicit RawEvents(raw::RawStream stream) : stream_(std::move(stream)) {}
  backend::PollResult<model::SessionItem> poll(backend::Duration timeout) override;
  void cancel() override { stream_.cancel(); }

 private:
  raw::RawStream stream_;
};

// One terminal attachment ("terminal.attach").
class RawAttachment : public backend::Attachment {
 public:
  explicit RawAttachment(raw::RawStream stream) : stream_(std::move(stream)) {}
  backend::PollResult<model::RenderItem> poll(backend::Duration timeout) override;
  void cancel() override { stream_.cancel(); }
  backend::Done resize(std::uint16_t cols, std::uint16_t rows) override;
  backend::Done release() override;
  bool hand_items(std::function<void(model::RenderItem)> item) override;

 private:
  raw::RawStream stream_;
};

}  // namespace pelk_bridge::live
