#pragma once
// A blocking JSON-lines client of the terminal service socket, for tests and
// benchmarks: one JSON object per line each way, reads time out after 10 s.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_reading.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace mux_test {

class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send_raw(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void send(const nlohmann::json& j) { send_raw(j.dump() + "\n"); }

  // The next line, or nothing at the end of the stream or after the timeout.
  std::optional<nlohmann::json> recv() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return ombrel::readJsonOrThrow(line);
      }
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // The next message that `pick` accepts, within the time limit; the others
  // are passed over.
  template <class Pred>
  nlohmann::json until(Pred pick, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = recv();
      if (!m) break;
      if (pick(*m)) return *m;
    }
    throw std::runtime_error("no such message in time");
  }

  // Sends `req` (given an id of its own when it has none) and waits for the
  // response to it.
  nlohmann::json request(nlohmann::json req) {
    static int next = 1;
    if (!req.contains("id")) req["id"] = next++;
    nlohmann::json id = req["id"];
    send(req);
    return until([&](const nlohmann::json& m) { return m["type"] == "response" && m["id"] == id; });
  }

  // Sends `req` and returns the very next line, whatever it is.
  nlohmann::json exchange(const nlohmann::json& req) {
    send(req);
    auto r = recv();
    if (!r) throw std::runtime_error("no response");
    return *r;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace mux_test
