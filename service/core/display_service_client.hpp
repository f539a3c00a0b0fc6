#pragma once
// The main instance's road to the display-streaming instance for one headset
// connection: a TCP connection to 127.0.0.1 on the display port, opened when
// there is something to send, that presents the display token in its hello
// and relays display requests out and display events and USB video in.
// Requests wait (at most 256) while it connects; a display instance that is
// missing or goes away is reported to a headset that was streaming.
//
// Everything runs on the client's own serial queue; `handle` and `close`
// only post onto it. The callbacks are called on that queue.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/tcp_connection.hpp"
#include "service/core/frame.hpp"

namespace ombrel::service {

namespace asio = boost::asio;

struct DisplayClientTimings {
  double retryEvery = 0.25;  // seconds between connection attempts
  double giveUpAfter = 5.0;  // seconds of failed attempts before the requests are dropped
};

class DisplayServiceClient : public std::enable_shared_from_this<DisplayServiceClient> {
 public:
  static constexpr size_t kPendingLimit = 256;
  // Sends one USB video packet to the headset; false when refused.
  using Video = std::function<bool(uint32_t streamId, Bytes body)>;
  // Sends one display message to the headset.
  using OnEvent = std::function<void(Bytes body)>;

  DisplayServiceClient(std::string name, uint16_t port, Video video, OnEvent onEvent, DisplayClientTimings timings = {});

  void handle(Bytes body, std::optional<std::string> type);
  void close();

 private:
  using Connection = std::shared_ptr<platform::TcpConnection>;
  void send(Kind kind, const Bytes& body);
  void connect();
  void changed(const Connection& connection, platform::TcpConnection::State state, const boost::system::error_code& ec);
  void receive(const Connection& connection);
  void forward(Bytes body);
  void lost(const Connection& connection, const std::string& reason);
  void retry(const Connection& connection, const std::string& error);
  void event(const nlohmann::json& message);

  const std::string name_;
  const uint16_t port_;
  Video video_;
  OnEvent onEvent_;
  DisplayClientTimings timings_;
  platform::SerialQueue queue_;
  Connection connection_;
  bool ready_ = false;
  FrameReader reader_;
  uint32_t sequence_ = 0;
  std::deque<Bytes> pending_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  bool streaming_ = false;
  bool closed_ = false;
  std::set<uint32_t> awaitingKeyframe_;
};

}  // namespace ombrel::service
