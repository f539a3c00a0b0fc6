#pragma once
// One main-port client's gateway to the terminal service socket
// (pelk.terminal/2). It checks each headset request, answers the local
// operations itself (clipboard, screenshots, the tutorial), forwards the rest
// as one JSON line on its provider connection, and hands every object that
// comes back (responses, stream items, stream ends) and every failure it
// makes to `emit`, which the client sends as a terminalReply frame with id 0.
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "service/assistant/terminal_endpoint.hpp"

namespace ombrel::service {

class TerminalService : public std::enable_shared_from_this<TerminalService> {
 public:
  using Emit = std::function<void(const nlohmann::json&)>;

  static constexpr std::size_t maximumPending = 128;
  static constexpr std::size_t maximumLine = 4'194'304;
  static constexpr std::size_t readChunk = 65'536;
  // Requests queued and not yet handled that a caller who waits for room
  // (`whenRoom`) lets in; the queue is taken in batches of `handledAtOnce`.
  static constexpr std::size_t maximumQueued = 256;
  static constexpr std::size_t handledAtOnce = 64;
  // How long an ended provider connection waits for the terminal service to
  // close its side before the next connection opens regardless.
  static constexpr std::chrono::seconds retireLimit{3};

  // Stores its arguments; opens nothing. `emit` may be called on the service's
  // queue and on the clipboard thread; it must be safe from any thread.
  static std::shared_ptr<TerminalService> create(TerminalEndpoint endpoint, std::filesystem::path screenshotDirectory,
                                                 Emit emit);

  // Queues one parsed request object; every answer comes back through emit.
  // Requests are handled one after the other in call order.
  void request(nlohmann::json object);

  // True when fewer than maximumQueued requests wait to be handled. Otherwise
  // false, and `ready` runs once (on the service's queue) when the queue has
  // gone down to half of that, or the service has closed.
  bool whenRoom(std::function<void()> ready);

  // A terminalRequest frame body: a JSON object goes to `request`; anything
  // else is answered with the "Expected a terminal request object" failure.
  void requestBody(std::string_view body);

  // Drops the requests not yet handled, and every later one: their answers
  // could reach no one. A caller waiting for room goes on.
  void dropQueued();

  // Ends the provider connection ("Quest control connection closed") and drops
  // every later request, after the requests already queued. `closed`, when
  // given, runs on the service's queue once that is done.
  void close(std::function<void()> closed = {});

  static nlohmann::json failure(const std::string& id, const std::string& message, const std::string& code);
  static nlohmann::json success(const std::string& id, nlohmann::json result);

  // The tutorial's workspace.run params. `executable` is the running program
  // (its folder holds ombrel-runtime; the tutorial files sit under its
  // parent); absent: this process's executable. Throws TerminalFailure.
  static nlohmann::json tutorialParameters(const nlohmann::json& params,
                                           std::optional<std::filesystem::path> executable = std::nullopt);
  static nlohmann::json tutorialLaunch(const nlohmann::json& params, const nlohmann::json& argv);

  // The class of a public operation ("read", "stream_open",
  // "connection_control", "mutation"), "local", or nullopt.
  static std::optional<std::string> operationClass(const std::string& operation);

  // Shorter response time-out, for tests only.
  void setResponseTimeout(std::chrono::milliseconds timeout) { responseTimeout_ = timeout; }

  ~TerminalService();

 private:
  struct CancelTarget {
    std::string target;
    std::optional<std::string> token;
  };

  TerminalService(TerminalEndpoint endpoint, std::filesystem::path screenshotDirectory, Emit emit);
  void schedule();
  // On queue_: handles up to `limit` queued requests, one after the other,
  // unless a connection is being let go; then a close that waits for them.
  void proceed(std::size_t limit);
  void finishClose();
  void answered(const std::string& token);
  void retire();
  void drainRetiring();
  void retired();
  void handle(nlohmann::json object);
  void forward(const std::string& id, nlohmann::json object, const std::string& operation);
  void connect();
  void watch();
  void receive(int fd);
  void fail(const std::string& message);
  void refuse(const std::string& id, const std::string& message);
  void clipboard(const std::string& operation, const std::string& id, const nlohmann::json& params);
  void saveScreenshot(const std::string& image, const std::string& id, bool reportSaved);

  platform::SerialQueue queue_;
  // Requests not yet handled, whether a job that handles them is on queue_,
  // callers waiting for room, and whether close() was called.
  std::mutex inboxLock_;
  std::deque<nlohmann::json> inbox_;
  bool scheduled_ = false;
  std::vector<std::function<void()>> roomWaiters_;
  bool inboxClosed_ = false;
  TerminalEndpoint endpoint_;
  std::filesystem::path screenshotDirectory_;
  Emit emit_;
  int descriptor_ = -1;
  std::shared_ptr<platform::asio::posix::stream_descriptor> source_;
  std::string buffer_;
  std::map<std::string, std::string> pending_;
  std::map<std::string, CancelTarget> cancelTargets_;
  // The response time-out of each forwarded request, by its token.
  std::map<std::string, std::shared_ptr<platform::asio::steady_timer>> responseTimers_;
  bool closed_ = false;
  bool closing_ = false;
  std::function<void()> closedCallback_;
  // The provider connection being let go, and how long it may take.
  std::shared_ptr<platform::asio::posix::stream_descriptor> retiring_;
  platform::asio::steady_timer retireTimer_;
  std::chrono::milliseconds responseTimeout_{30'000};
};

}  // namespace ombrel::service
