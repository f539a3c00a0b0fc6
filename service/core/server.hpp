#pragma once
// The main server: the service's listener on the main port (127.0.0.1 only),
// one Client per accepted connection, and the speech state they share.
#include <boost/uuid/uuid.hpp>

#include <filesystem>
#include <map>
#include <memory>

#include "platform/tcp_listener.hpp"
#include "service/core/client.hpp"

namespace ombrel::service {

constexpr size_t kMaxClients = 32;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Throws std::runtime_error when the port cannot be used.
  Server(uint16_t port, TerminalEndpoint terminalEndpoint, const std::string& locale,
         std::filesystem::path linkDirectory, uint16_t displayPort);

  void start();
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
  void accept(asio::ip::tcp::socket socket);

  platform::SerialQueue queue_;
  std::shared_ptr<platform::TcpListener> listener_;
  std::shared_ptr<SpeechServiceState> speech_;
  TerminalEndpoint terminalEndpoint_;
  std::filesystem::path linkDirectory_;
  uint16_t displayPort_;
  std::map<boost::uuids::uuid, std::shared_ptr<Client>> clients_;  // only on queue_
};

}  // namespace ombrel::service
