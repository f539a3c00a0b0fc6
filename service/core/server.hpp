#pragma once
// The main server: the service's listener on the main port (127.0.0.1 only),
// one Client per accepted connection, and the speech state they share.
#include <sys/types.h>

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "platform/tcp_listener.hpp"
#include "service/core/client.hpp"

namespace ombrel::service {

// Places of the main port. Local programs, headsets through the link relay
// and Ombrel Desktop (the connections of the process given as the service's
// parent) each have their own, so that no kind can keep the others out.
constexpr size_t kMaxClients = 32;
constexpr size_t kMaxRelayedClients = 32;
constexpr size_t kMaxAppClients = 4;
constexpr std::chrono::seconds kRefusalQuiet{60};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Throws std::runtime_error when the port cannot be used.
  Server(uint16_t port, TerminalEndpoint terminalEndpoint, const std::string& locale,
         std::filesystem::path linkDirectory, uint16_t displayPort);

  void start();
  // The process whose connections are Ombrel Desktop's (the parent the
  // service was started with); before start.
  void setAppProcess(pid_t pid) { appPid_ = pid; }
  void setSpeechEngine(std::shared_ptr<speech::SpeechEngine> engine);
  void broadcastSpeechStatus();

  static bool isLoopback(const asio::ip::tcp::endpoint& endpoint);
  // A loopback peer of this user: one of the link relay's own connections,
  // or a local socket the kernel says this user owns.
  static bool isOwnLocalPeer(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

  // The bound port once listening (0 before).
  uint16_t port() const { return listener_->port(); }
  const std::shared_ptr<SpeechServiceState>& speech() const { return speech_; }

  // Role test of the desktop app (the settings hub's observers); installed by the hubs.
  using ObserverTest = std::function<bool(const std::shared_ptr<Client>&)>;
  static void setObserverTest(ObserverTest test);

 private:
  enum class Place { local, relayed, app };
  struct Entry {
    std::shared_ptr<Client> client;
    std::shared_ptr<platform::TcpConnection> connection;
    Place place;
    uint64_t link = 0;  // relayed: the headset's link (relay connection), 0 when not known
  };
  void accept(asio::ip::tcp::socket socket);
  size_t taken(Place place) const;
  static size_t limitOf(Place place);
  // Every headset place is taken and a channel of `link` comes: the headset
  // that holds the most places, if it holds at least two more than `link`,
  // gives up the one it has sent nothing on for longest. False when none does.
  bool makeRoomForHeadset(uint64_t link);
  // Turns a connection away for want of a place; the first refusal of a
  // kind is logged, the next only after a minute without one.
  void refuse(asio::ip::tcp::socket& socket, Place place);

  platform::SerialQueue queue_;
  std::shared_ptr<platform::TcpListener> listener_;
  std::shared_ptr<SpeechServiceState> speech_;
  TerminalEndpoint terminalEndpoint_;
  std::filesystem::path linkDirectory_;
  uint16_t displayPort_;
  pid_t appPid_ = 0;
  std::map<boost::uuids::uuid, Entry> clients_;  // only on queue_
  // When a connection of each Place was last turned away; only on queue_.
  std::optional<std::chrono::steady_clock::time_point> lastRefusal_[3];
  std::optional<std::chrono::steady_clock::time_point> lastGiveWay_;  // only on queue_
};

}  // namespace ombrel::service
