#pragma once
// A TCP connection whose callbacks all run on one serial queue. A send
// completes once its bytes have been handed to the kernel in full; its
// completion never runs on the caller's stack. `receive` and `send` start at
// once when called on the queue itself; `cancel` is always asynchronous and
// delivers the `cancelled` state on the queue, never on the caller's stack.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace ombrel::platform {

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  enum class State { setup, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const boost::system::error_code&)>;
  // Bytes received (may be empty), whether the stream has ended, and an error.
  using ReceiveHandler = std::function<void(std::vector<uint8_t>, bool complete, const boost::system::error_code&)>;
  using SendCompletion = std::function<void(const boost::system::error_code&)>;

  // Wraps an accepted or connected socket; its callbacks run on `queue`.
  TcpConnection(asio::ip::tcp::socket socket, SerialQueue queue);

  // Connects to host:port, then reports `ready` or `failed`.
  static std::shared_ptr<TcpConnection> connect(const std::string& host, uint16_t port, SerialQueue queue);

  void setStateHandler(StateHandler handler);
  void start();
  void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler);
  void send(std::vector<uint8_t> bytes, SendCompletion completion = {});
  void cancel();

  const SerialQueue& queue() const { return queue_; }
  asio::ip::tcp::endpoint remoteEndpoint() const { return remote_; }
  asio::ip::tcp::endpoint localEndpoint() const { return local_; }
  // "address:port", "[v6]:port" for IPv6.
  std::string remoteName() const;
  // When bytes last came from the peer (when the connection was made, before
  // any came); from any thread.
  std::chrono::steady_clock::time_point lastReceived() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastReceived_.load()));
  }
  int nativeHandle() { return socket_.native_handle(); }

 private:
  void setState(State state, const boost::system::error_code& ec = {});
  void writeNext();

  asio::ip::tcp::socket socket_;
  SerialQueue queue_;
  asio::ip::tcp::endpoint remote_;
  asio::ip::tcp::endpoint local_;
  StateHandler stateHandler_;
  State state_ = State::setup;
  bool connectPending_ = false;
  struct Pending {
    std::vector<uint8_t> bytes;
    SendCompletion completion;
  };
  std::deque<Pending> writes_;
  bool writing_ = false;
  std::vector<uint8_t> readBuffer_;
  std::atomic<std::chrono::steady_clock::rep> lastReceived_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

std::string endpointName(const asio::ip::tcp::endpoint& endpoint);

}  // namespace ombrel::platform
