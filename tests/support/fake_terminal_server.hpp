#pragma once
// For tests of terminal access and its users: a collector of emitted objects,
// and a small pelk.terminal/2 JSON-lines server on a Unix socket that stands
// in for the terminal service, answering each request as the test says
// (fake_terminal_service.hpp instead plays a whole session with terminals).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrel::service::testing {

using nlohmann::json;
using namespace std::chrono_literals;

using ::ombrel::testing::TempDir;

using ::ombrel::testing::eventually;

class Collector {
 public:
  // The closure keeps the collected objects alive, so a service that answers
  // after its test has ended writes into memory that still exists.
  std::function<void(const json&)> emit() {
    return [inner = inner_](const json& object) {
      std::lock_guard guard(inner->lock);
      inner->items.push_back(object);
      inner->changed.notify_all();
    };
  }
  std::vector<json> items() const {
    std::lock_guard guard(inner_->lock);
    return inner_->items;
  }
  std::size_t size() const {
    std::lock_guard guard(inner_->lock);
    return inner_->items.size();
  }
  // Waits until at least `count` objects arrived; returns them all.
  std::vector<json> waitFor(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock guard(inner_->lock);
    inner_->changed.wait_for(guard, timeout, [&] { return inner_->items.size() >= count; });
    return inner_->items;
  }

 private:
  struct Inner {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<json> items;
  };
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

// A terminal service stand-in. By default each request is answered with
// {"ok": true, "result": {"echo": operation}}; `answer` replaces that (return
// nullopt to leave a request unanswered).
class FakeTerminalServer {
 public:
  using Answer = std::function<std::optional<json>(const json& request)>;

  explicit FakeTerminalServer(std::filesystem::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string p = path_.string();
    std::memcpy(address.sun_path, p.data(), p.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
      std::abort();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeTerminalServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard guard(lock_);
      for (int fd : all_) ::shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  void answer(Answer handler) {
    std::lock_guard guard(lock_);
    answer_ = std::move(handler);
  }
  // Sends raw bytes to the current connection.
  void send(const std::string& bytes) {
    int fd;
    {
      std::lock_guard guard(lock_);
      fd = connection_;
    }
    std::size_t written = 0;
    while (fd >= 0 && written < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  void sendLine(const json& object) { send(object.dump() + "\n"); }
  // Closes the current connection (as a stopped terminal service would).
  void dropConnection() {
    std::lock_guard guard(lock_);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }
  std::vector<json> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  std::vector<std::size_t> lineSizes() const {
    std::lock_guard guard(lock_);
    return lineSizes_;
  }
  int connections() const { return connections_.load(); }
  // The most connections that were open at once.
  std::size_t mostOpen() const {
    std::lock_guard guard(lock_);
    return mostOpen_;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard guard(lock_);
        connection_ = fd;
        all_.push_back(fd);
        mostOpen_ = std::max(mostOpen_, all_.size());
      }
      ++connections_;
      readers_.emplace_back([this, fd] { readLoop(fd); });
    }
  }
  void readLoop(int fd) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        json request = json::parse(line, nullptr, false);
        Answer handler;
        {
          std::lock_guard guard(lock_);
          received_.push_back(request);
          lineSizes_.push_back(line.size() + 1);
          handler = answer_;
        }
        std::optional<json> reply;
        if (handler) {
          reply = handler(request);
        } else {
          reply = json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", request.value("id", "")},
                       {"ok", true}, {"result", {{"echo", request.value("operation", "")}}}};
        }
        if (reply) {
          std::string out = reply->dump() + "\n";
          ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
    std::lock_guard guard(lock_);
    if (connection_ == fd) connection_ = -1;
    std::erase(all_, fd);
    ::close(fd);
  }

  std::filesystem::path path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::size_t mostOpen_ = 0;
  mutable std::mutex lock_;
  int connection_ = -1;
  std::vector<int> all_;
  Answer answer_;
  std::vector<json> received_;
  std::vector<std::size_t> lineSizes_;
  std::atomic<int> connections_{0};
};

inline json request(const std::string& id, const std::string& operation, json params = json::object(),
                    std::optional<std::string> key = std::nullopt) {
  json object{{"protocol", "pelk.terminal/2"}, {"type", "request"}, {"id", id}, {"operation", operation},
              {"params", std::move(params)}};
  if (key) object["idempotency_key"] = *key;
  return object;
}

}  // namespace ombrel::service::testing
