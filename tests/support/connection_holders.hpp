#pragma once
// Local clients that hold a server's places: a forked child process keeps
// `count` connections to a loopback port open, says nothing on them, and
// opens a new one at most every 100 ms in place of each the server closes,
// until the holder is destroyed. The child makes plain system calls only (a
// forked child of a many-threaded test must not allocate). Header-only; needs
// no library.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace ombrel::testing {

class ConnectionHolders {
 public:
  static constexpr int kMost = 256;

  ConnectionHolders(uint16_t port, int count) {
    int stop[2];
    if (::pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(stop[1]);
      hold(port, stop[0], count < kMost ? count : kMost);
      ::_exit(0);
    }
    ::close(stop[0]);
    stop_ = stop[1];
  }
  ~ConnectionHolders() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ConnectionHolders(const ConnectionHolders&) = delete;
  ConnectionHolders& operator=(const ConnectionHolders&) = delete;

  pid_t pid() const { return pid_; }

 private:
  static bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  }

  static void hold(uint16_t port, int stop, int count) {
    int fds[kMost];
    timespec retry[kMost];
    for (int i = 0; i < count; ++i) fds[i] = -1, retry[i] = {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      for (int i = 0; i < count; ++i) {
        if (fds[i] >= 0 || later(retry[i], now)) continue;
        retry[i] = now;
        retry[i].tv_nsec += 100'000'000;
        if (retry[i].tv_nsec >= 1'000'000'000) retry[i].tv_sec += 1, retry[i].tv_nsec -= 1'000'000'000;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          continue;
        }
        fds[i] = fd;
      }
      pollfd polls[kMost + 1];
      polls[0] = {stop, POLLIN, 0};
      for (int i = 0; i < count; ++i) polls[i + 1] = {fds[i], POLLIN, 0};
      if (::poll(polls, nfds_t(count + 1), 20) < 0) continue;
      if (polls[0].revents) return;  // the test closed its end
      for (int i = 0; i < count; ++i) {
        if (fds[i] < 0 || !polls[i + 1].revents) continue;
        char buffer[256];
        if (::read(fds[i], buffer, sizeof buffer) <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
};

}  // namespace ombrel::testing
