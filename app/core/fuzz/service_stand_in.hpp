#pragma once
// The service's main port as the app's connection meets it, for the fuzz
// targets: a listener on a loopback port of this process that takes the
// connection of a real settings::Client (started by `connect`, which then
// waits for its hello), writes what a target gives it and reads what the
// app sends. Each input gets a stand-in and a client of its own.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio.hpp>

#include "app/core/connection/service_connection.hpp"
#include "service/core/frame.hpp"

namespace ombrel_desktop::fuzzing {

namespace asio = boost::asio;
using asio::ip::tcp;
using ombrel::service::Frame;
using ombrel::service::Kind;

class ServiceStandIn {
 public:
  ServiceStandIn() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), socket_(io_) {}

  // Starts the app's connection and takes it, up to its hello. The client
  // does not come back by itself once this connection ends.
  std::shared_ptr<settings::Client> connect() {
    settings::Client::Timing timing;
    timing.first_retry = timing.max_retry = std::chrono::minutes(10);
    timing.request_timeout = std::chrono::seconds(20);
    auto client = settings::Client::start(acceptor_.local_endpoint().port(), timing);
    boost::system::error_code ec;
    acceptor_.accept(socket_, ec);
    if (ec) std::abort();
    auto hello = next(std::chrono::seconds(20));
    if (!hello || hello->kind != ombrel::service::rawValue(Kind::hello)) std::abort();
    return client;
  }

  void write(std::span<const uint8_t> bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void send(Kind kind, uint32_t id, std::string_view body) {
    auto frame = ombrel::service::encodeFrame(kind, id, ++sequence_, ombrel::service::toBytes(body));
    write(frame);
  }
  void finish() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

  // The next frame the app sent, within `limit`; none at the end or the limit.
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto frame = reader_.next()) return frame;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[65536];
      ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }
  // The next frame of `kind`, others skipped.
  std::optional<Frame> nextOf(Kind kind, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = next(std::max(left, std::chrono::milliseconds(0)));
      if (!frame) return std::nullopt;
      if (frame->kind == ombrel::service::rawValue(kind)) return frame;
    }
  }
  // Reads until the app closes the connection; false when it does not
  // within `limit`.
  bool closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      (void)next(left);
    }
    return true;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  ombrel::service::FrameReader reader_;
  uint32_t sequence_ = 0;
  bool closed_ = false;
};

}  // namespace ombrel_desktop::fuzzing
