#pragma once
// A TCP listener whose callbacks run on one serial queue.
#include <boost/asio.hpp>

#include <functional>
#include <memory>

#include "platform/tcp_connection.hpp"

namespace ombrel::platform {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  enum class State { ready, failed };
  using StateHandler = std::function<void(State, const boost::system::error_code&)>;
  // Receives each accepted connection (not yet started); the handler decides
  // on which queue it runs.
  using ConnectionHandler = std::function<void(asio::ip::tcp::socket)>;

  TcpListener(SerialQueue queue, asio::ip::address address, uint16_t port);

  void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
  void setNewConnectionHandler(ConnectionHandler handler) { connectionHandler_ = std::move(handler); }
  // Binds (address reuse allowed), listens and accepts, all on the queue.
  void start();
  void cancel();
  // The bound port once ready (0 before).
  uint16_t port() const { return boundPort_.load(); }
  const SerialQueue& queue() const { return queue_; }

 private:
  void acceptNext();

  SerialQueue queue_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
  std::atomic<uint16_t> boundPort_{0};
  bool cancelled_ = false;
};

}  // namespace ombrel::platform
