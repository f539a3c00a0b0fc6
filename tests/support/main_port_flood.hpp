#pragma once
// A local client of the main port that floods it with one frame over and over,
// as fast as the service takes it: plain system calls, for tests that measure
// what the service holds under such a client and after it. Tests that use it
// link ombrel_service_frame.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "service/core/frame.hpp"

namespace ombrel::testing {

struct FloodResult {
  int64_t sent = 0;      // bytes the service took
  int64_t received = 0;  // bytes read back (when reading)
};

// Says hello, then sends `frame` again and again until `until`, and closes.
// With `read`, what comes back is read and dropped as fast as it comes;
// without, nothing is ever read.
inline FloodResult floodMainPort(uint16_t port, const service::Bytes& frame, std::chrono::steady_clock::time_point until,
                                 bool read = false) {
  using service::Kind;
  FloodResult result;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return result;
  }
  service::Bytes burst = service::encodeFrame(Kind::hello, 0, 1, service::toBytes("{}"));
  ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
  burst.clear();
  while (burst.size() < 65536) burst.insert(burst.end(), frame.begin(), frame.end());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t at = 0;
  char sink[65536];
  while (std::chrono::steady_clock::now() < until) {
    if (read) {
      ssize_t got;
      while ((got = ::recv(fd, sink, sizeof sink, 0)) > 0) result.received += got;
      if (got == 0) break;  // closed by the service
    }
    ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      result.sent += n;
      at = (at + static_cast<size_t>(n)) % burst.size();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;  // closed by the service
    } else {
      pollfd p{fd, static_cast<short>(POLLOUT | (read ? POLLIN : 0)), 0};
      ::poll(&p, 1, 50);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace ombrel::testing
