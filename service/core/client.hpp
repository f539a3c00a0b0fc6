#pragma once
// One accepted connection of the main server: reads service frames, hands them
// one at a time to the dispatcher, and writes frames within its limits.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async_queue.hpp"
#include "platform/tcp_connection.hpp"
#include "service/core/display_service_client.hpp"
#include "service/core/frame.hpp"
#include "service/core/frame_time_limit.hpp"
#include "service/core/speech_state.hpp"
#include "service/core/terminal_access.hpp"
#include "service/display/display_services.hpp"

namespace ombrel::service {

namespace asio = boost::asio;

constexpr size_t kReadChunk = 65'536;
// Unsent bytes for one client that cut it off (the service's own messages
// piling up for a peer that does not read).
constexpr int64_t kMaxSendBacklog = 8'388'608;
// What one client may have waiting before its connection is no longer read
// (the peer's sends then wait in the kernel): frames read but not yet handled,
// or replies not yet sent. Reading goes on once they drain.
constexpr int64_t kMaxReceiveBacklog = 8'388'608;
constexpr int64_t kReadPauseSendBacklog = 4'194'304;
// A client that had this much waiting in either direction hands the freed
// memory back to the system when it ends.
constexpr int64_t kTrimAfterBacklog = 1'048'576;
constexpr int64_t kDisplayVideoBacklog = 262'144;
// How often a peer that is not being read is looked at for a hang-up.
constexpr std::chrono::milliseconds kHangupCheck{100};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Lets clients that did not come through the link relay use the display service.
  static std::atomic<bool> displayWithoutRelay;

  Client(std::shared_ptr<platform::TcpConnection> connection, std::shared_ptr<SpeechServiceState> speech,
         TerminalEndpoint terminalEndpoint, std::filesystem::path linkDirectory, uint16_t displayPort,
         std::function<void()> onClose);

  void start();

  void send(Kind kind, uint32_t id, std::span<const uint8_t> body);
  void send(Kind kind, uint32_t id, const Bytes& body) { send(kind, id, std::span<const uint8_t>(body)); }
  // Waits until fewer than `backlog` bytes are unsent, then sends. False when
  // the client closed, the task was cancelled, or nothing drained for 60 s.
  asio::awaitable<bool> sendPaced(Kind kind, uint32_t id, Bytes body, int64_t backlog);
  bool sendDisplayVideo(uint32_t id, std::span<const uint8_t> body);
  void sendError(const std::string& message, uint32_t id);

  // The answer to hello (defined with the dispatcher).
  void welcome(uint32_t id = 0);

  std::shared_ptr<TerminalServiceHandle> terminalService();
  std::shared_ptr<DisplayServiceClient> display();

  const std::string& name() const { return name_; }
  asio::ip::tcp::endpoint remoteEndpoint() const { return connection_->remoteEndpoint(); }
  bool isClosed() const;
  int64_t pendingSendBytes() const;
  const std::shared_ptr<SpeechServiceState>& speech() const { return speech_; }
  const std::filesystem::path& linkDirectory() const { return linkDirectory_; }
  const TerminalEndpoint& terminalEndpoint() const { return terminalEndpoint_; }
  uint16_t displayPort() const { return displayPort_; }

  // Set by the hello; read by the AI requests.
  std::atomic<bool> cloudAiAllowed{true};
  std::atomic<bool> displayUsed{false};
  std::atomic<bool> keyboardUsed{false};
  std::atomic<bool> ghostShortcutUsed{false};

  // Running agent runs by frame id, guarded by aiLock. Each entry cancels its task.
  std::mutex aiLock;
  std::map<uint32_t, std::shared_ptr<asio::cancellation_signal>> aiTasks;

  // Hooks of the frame loop: the dispatcher and the clean-up of the client's
  // speech work, both installed by the service's subsystems.
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<Client>, Frame)>;
  static void setHandler(Handler handler);
  using Cleanup = std::function<asio::awaitable<void>(std::shared_ptr<Client>)>;
  static void setSpeechCleanup(Cleanup cleanup);
  // Removes a closing client from every hub, in the service's order.
  using Unregister = std::function<void(const std::shared_ptr<Client>&)>;
  static void setUnregister(Unregister unregister);

  // The executor the frame loop runs on (one per client).
  const platform::SerialQueue& processQueue() const { return processQueue_; }

 private:
  // Starts the next read unless one is running or the client has too much
  // waiting; on queue_.
  void readNext();
  void onRead(std::vector<uint8_t> data, bool complete, const boost::system::error_code& ec);
  void close();
  // Closes the client when `timer` runs out, naming what it waited for.
  void arm(asio::steady_timer& timer, std::chrono::seconds limit, std::string what);
  // While reading is paused: closes the client once its peer has hung up.
  void watchHangup();
  // Closes the client if its peer has hung up (bytes it sent may be unread).
  bool closeIfHungUp();
  void enqueue(Kind kind, uint32_t id, std::span<const uint8_t> body);  // caller holds sendLock_
  asio::awaitable<void> process();

  std::shared_ptr<platform::TcpConnection> connection_;
  std::shared_ptr<SpeechServiceState> speech_;
  TerminalEndpoint terminalEndpoint_;
  std::filesystem::path linkDirectory_;
  uint16_t displayPort_;
  std::function<void()> onClose_;

  std::mutex lazyLock_;
  std::shared_ptr<TerminalServiceHandle> terminalService_;
  std::shared_ptr<DisplayServiceClient> display_;

  platform::SerialQueue queue_;
  platform::SerialQueue processQueue_;
  mutable std::mutex sendLock_;
  uint32_t sendSequence_ = 0;
  int64_t pendingSendBytes_ = 0;
  int64_t largestSendBacklog_ = 0;
  bool didClose_ = false;

  FrameReader reader_;
  platform::AsyncQueue<Frame> frames_;
  // On queue_: the hello's and the incomplete frame's time limits.
  asio::steady_timer helloTimer_;
  std::unique_ptr<FrameTimeLimit> frameLimit_;  // made by start()
  bool saidHello_ = false;
  // On queue_: a read is running; reading waits for a backlog to drain;
  // the bytes of frames read and not yet handled, and the most there were.
  bool reading_ = false;
  bool readPaused_ = false;
  asio::steady_timer hangupTimer_;
  bool watchingHangup_ = false;
  int64_t receiveBacklog_ = 0;
  int64_t largestReceiveBacklog_ = 0;
  std::string name_;
};

}  // namespace ombrel::service
