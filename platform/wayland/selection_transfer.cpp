#include "platform/wayland/selection_transfer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/thread_name.hpp"

namespace ombrel::wayland {

namespace {
constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr int kWriteTimeoutMs = 30'000;
}  // namespace

void serveReader(int fd, std::shared_ptr<const std::string> data) {
  std::thread([fd, data] {
    setThreadName("ombrel.clip.send");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < data->size()) {
      ssize_t n = ::write(fd, data->data() + done, data->size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kWriteTimeoutMs) <= 0) break;
    }
    ::close(fd);
  }).detach();
}

std::optional<std::string> readFromOwner(Connection& connection, int fd, std::size_t limit) {
  std::string data;
  bool complete = false;
  auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  while (!connection.broken()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The compositor's events are served meanwhile.
    pollfd p[2] = {{fd, POLLIN, 0}, {connection.fd(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (p[1].revents) connection.pump();
    if (!p[0].revents) continue;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > limit) break;
  }
  ::close(fd);
  if (!complete || data.size() > limit) return std::nullopt;
  return data;
}

}  // namespace ombrel::wayland
