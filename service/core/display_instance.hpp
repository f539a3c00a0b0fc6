#pragma once
// The display-streaming instance ("--display-service"): a loopback listener
// on the display port for the main instance's display clients (which present
// the display token) and for headsets relayed by this process's display
// relay (USB route). Display streams live here, so a link that drops leaves
// its stream running and a later link takes it over with "resume". The
// instance retires, once no stream is live, when the app that started it
// goes away or on SIGUSR1.
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp_listener.hpp"
#include "service/core/frame.hpp"
#include "service/core/frame_time_limit.hpp"
#include "service/display/cursor_ownership.hpp"
#include "service/display/display_service_token.hpp"
#include "service/display/display_session.hpp"
#include "service/windows/window_share_session.hpp"

namespace ombrel::service {

namespace asio = boost::asio;

// One accepted connection of the display service and its sending side.
class DisplayServiceLink : public std::enable_shared_from_this<DisplayServiceLink> {
 public:
  static constexpr int64_t kVideoBacklog = 262144;  // pending bytes that refuse video
  static constexpr int64_t kEventBacklog = 8388608;  // pending bytes that cut the link

  explicit DisplayServiceLink(std::shared_ptr<platform::TcpConnection> connection);

  // Sends a display message as a displayEvent; cuts a link that is too far behind.
  void send(const nlohmann::json& message);
  void sendBody(const Bytes& body);
  bool sendVideo(uint32_t stream, const Bytes& packet);
  void sendWelcome(const Bytes& body);
  // Marks the link closed (nothing is sent afterwards) and cancels its connection.
  void markClosed();

  const boost::uuids::uuid id;
  const std::shared_ptr<platform::TcpConnection> connection;
  // Below: only on the service's queue.
  std::string name;
  FrameReader reader;
  bool authenticated = false;
  std::shared_ptr<display::DisplaySession> session;
  std::optional<std::string> token;
  std::shared_ptr<windows::WindowShareSession> windows;  // made by the link's first window message
  std::unique_ptr<boost::asio::steady_timer> helloTimer;
  std::unique_ptr<FrameTimeLimit> frameLimit;

 private:
  void enqueue(Kind kind, uint32_t id, const Bytes& body);  // under sendLock_
  std::mutex sendLock_;
  uint32_t sequence_ = 0;
  int64_t pendingBytes_ = 0;
  bool closed_ = false;
};

class DisplayService : public std::enable_shared_from_this<DisplayService> {
 public:
  // Open links at once; a link that says no hello or leaves a frame
  // unfinished for the main port's time limits is closed.
  static constexpr size_t kMaxLinks = 32;

  // Builds the listener and adopts the token. Throws DisplayError and the
  // listener's errors. `parent` is the app that started the instance
  // (`--parent-pid`); without one, the parent it has now. Once its parent
  // process is another, the instance retires.
  explicit DisplayService(uint16_t port, std::optional<int32_t> parent = std::nullopt);

  void start();
  // Closes every display session synchronously (termination signals).
  void stopAll();
  // Retires: the process stops once no stream is live. Any thread.
  void retireWhenIdle(const std::string& reason);
  // Before the process ends: its token file goes with it and is not written
  // again. Any thread but the service's queue.
  void forgetToken();

 private:
  using Link = std::shared_ptr<DisplayServiceLink>;
  void accept(asio::ip::tcp::socket socket);
  void receive(const Link& link);
  void handle(const Frame& frame, const Link& link);
  void hello(const Frame& frame, const Link& link);
  void request(const nlohmann::json& message, const Link& link);
  void attach(const std::shared_ptr<display::DisplaySession>& session, const Link& link);
  void resume(const std::string& id, const Link& link);
  void forget(const std::shared_ptr<display::DisplaySession>& session);
  void closed(const Link& link);
  void retire(const std::string& reason);
  void tick();
  void idleCheck();
  std::shared_ptr<display::DisplayCursorOwnership> cursorOwnership();

  platform::SerialQueue queue_;
  std::shared_ptr<platform::TcpListener> listener_;
  std::map<boost::uuids::uuid, Link> links_;
  std::vector<std::shared_ptr<display::DisplaySession>> sessions_;
  std::optional<std::string> retiring_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<display::DisplayCursorOwnership> cursorOwnership_;
  const pid_t parent_;
  const uint16_t port_;
  display::Token token_;
  bool ending_ = false;  // the token file is no longer kept
};

// Starts the display relay (destination 2 to the display port, loopback
// only) once the link identity files exist, and the adb reverse forwarding of
// the headset's port 17278 for the default display link port. Retries every
// second while a file is missing. Runs on the main thread.
void startDisplayRelay(uint16_t linkPort, uint16_t port, const std::filesystem::path& linkDirectory);

// Runs the display-streaming instance; never returns.
[[noreturn]] void runDisplayService(uint16_t port, uint16_t linkPort, const std::filesystem::path& linkDirectory,
                                    std::optional<int32_t> parent);

}  // namespace ombrel::service
