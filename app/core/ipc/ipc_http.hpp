#pragma once
// A second way to reach the app's commands: HTTP on 127.0.0.1, for running
// the pages in an ordinary browser under test or while debugging. Every
// request must carry the random token of this run, and only connections of
// this user are served. Commands and the event socket refuse requests from
// pages of other origins, and the token's cookie alone runs no command. Off
// unless asked for.
//
//   POST /ipc/<command>   the command with its JSON arguments (or raw bytes)
//   GET  /events?window=L a WebSocket of the events sent to window L
//   GET  /<page path>     the app's pages, as the web views get them
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::ipc {

class HttpBackEnd {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and serves `dispatcher`.
  HttpBackEnd(Dispatcher& dispatcher, uint16_t port);
  ~HttpBackEnd();

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // The address a page is opened at: http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;
  // The origin of the pages it serves: http://127.0.0.1:PORT
  std::string origin() const;
  // The connections being served now.
  size_t connections();

  // At most this many connections at once; one that has not sent a whole
  // request (or taken a whole answer) within the idle limit is closed.
  static constexpr size_t kMaxConnections = 128;
  static constexpr std::chrono::seconds kIdleLimit{10};

 private:
  using Clock = std::chrono::steady_clock;
  void acceptLoop();
  void closeOverdue();
  void setDeadline(int fd, Clock::time_point deadline);
  void serve(boost::asio::ip::tcp::socket& socket);
  void streamEvents(boost::asio::ip::tcp::socket& socket,
                    const boost::beast::http::request<boost::beast::http::string_body>& request, const std::string& window);
  std::string cookieName() const;

  Dispatcher& dispatcher_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string token_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Connections being served, by socket, and the event streams among them.
  std::mutex connectionsMutex_;
  std::condition_variable connectionsDone_;
  std::condition_variable watchdogWake_;
  std::map<int, Clock::time_point> openSockets_;  // socket -> when it is closed unless it moves on
  std::set<std::shared_ptr<void>> streams_;
  std::thread thread_;
  std::thread watchdog_;
};

}  // namespace ombrel_desktop::ipc
