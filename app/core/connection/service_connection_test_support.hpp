#pragma once
// A stand-in main port for tests of the app's service connection: it accepts
// connections on 127.0.0.1, records every frame each one sends, and lets the
// test answer on the newest one or cut it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/core/frame.hpp"

namespace ombrel_desktop::settings::testing {

namespace frames = ombrel::service;

class FakeMainPort {
 public:
  struct Connection {
    int fd = -1;
    std::chrono::steady_clock::time_point accepted;
    std::vector<frames::Frame> frames;
    bool ended = false;
  };

  // With `hangUp`, every connection is closed as soon as it is accepted.
  explicit FakeMainPort(bool hangUp = false) : hangUp_(hangUp) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeMainPort() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_)
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (auto& c : connections_)
      if (c->fd >= 0) ::close(c->fd);
  }

  uint16_t port() const { return port_; }

  size_t connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  std::vector<std::chrono::steady_clock::time_point> acceptTimes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& c : connections_) out.push_back(c->accepted);
    return out;
  }

  // Frames the n-th connection (from 0) sent so far.
  std::vector<frames::Frame> framesOf(size_t n) const {
    std::lock_guard lock(mutex_);
    return n < connections_.size() ? connections_[n]->frames : std::vector<frames::Frame>{};
  }

  // Frames of `kind` the n-th connection sent so far.
  std::vector<frames::Frame> framesOf(size_t n, frames::Kind kind) const {
    std::vector<frames::Frame> out;
    for (auto& f : framesOf(n))
      if (f.kind == frames::rawValue(kind)) out.push_back(f);
    return out;
  }

  // Sends a frame on the newest connection.
  void send(frames::Kind kind, uint32_t id, std::string_view body) {
    auto bytes = frames::encodeFrame(kind, id, 0, frames::toBytes(body));
    sendRaw(bytes);
  }
  void sendRaw(const std::vector<uint8_t>& bytes) {
    int fd = newest();
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  // Cuts the newest connection.
  void drop() {
    int fd = newest();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  int newest() const {
    std::lock_guard lock(mutex_);
    return connections_.empty() ? -1 : connections_.back()->fd;
  }

  void acceptLoop() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto connection = std::make_shared<Connection>();
      connection->accepted = std::chrono::steady_clock::now();
      connection->fd = fd;
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      if (hangUp_) {
        ::shutdown(fd, SHUT_RDWR);
        continue;
      }
      readers_.emplace_back([this, connection] { readLoop(*connection); });
    }
  }

  void readLoop(Connection& connection) {
    frames::FrameReader reader;
    uint8_t chunk[65536];
    while (true) {
      ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      reader.append(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
      while (auto frame = reader.next()) {
        std::lock_guard lock(mutex_);
        connection.frames.push_back(std::move(*frame));
      }
    }
    std::lock_guard lock(mutex_);
    connection.ended = true;
  }

  bool hangUp_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
};

}  // namespace ombrel_desktop::settings::testing
