#pragma once
// Small TCP servers on 127.0.0.1 (ephemeral port, own thread) that stand in for
// the relay's destinations in tests and benchmarks.
#include <boost/asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel::testing {

class LocalServer {
 public:
  enum class Mode {
    echo,   // sends back what it reads
    stall,  // accepts and never reads
    flood,  // writes as fast as the peer accepts, never reads
  };
  // `onAccept` runs on the server's thread with each accepted connection's
  // remote endpoint (the relay's upstream source address).
  explicit LocalServer(Mode mode, std::function<void(const boost::asio::ip::tcp::endpoint&)> onAccept = {},
                       int sendBuffer = 0, int threads = 1);
  ~LocalServer();

  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_.load(); }
  // Bytes written to peers so far (flood and echo).
  size_t bytesWritten() const { return written_.load(); }
  // Remote endpoints of the accepted connections, in order.
  std::vector<boost::asio::ip::tcp::endpoint> peers() const;
  // Connections whose peer has closed.
  size_t ended() const { return ended_.load(); }

 private:
  struct Session;
  void acceptNext();

  Mode mode_;
  std::function<void(const boost::asio::ip::tcp::endpoint&)> onAccept_;
  int sendBuffer_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0}, written_{0}, ended_{0};
  mutable std::mutex lock_;
  std::vector<boost::asio::ip::tcp::endpoint> peers_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
};

}  // namespace ombrel::testing
