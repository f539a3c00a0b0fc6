#include "process_watch.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/thread_name.hpp"

namespace ombrel::platform {

SignalWatch::SignalWatch(SerialQueue queue, const std::vector<int>& signals, std::function<void(int)> handler)
    : set_(queue), handler_(std::move(handler)) {
  for (int s : signals) set_.add(s);
  wait();
}

void SignalWatch::wait() {
  set_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    handler_(signal);
    wait();
  });
}

ProcessExitWatch::ProcessExitWatch(SerialQueue queue, int fd) : descriptor_(queue, fd) {}

ProcessExitWatch::~ProcessExitWatch() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

std::unique_ptr<ProcessExitWatch> ProcessExitWatch::start(SerialQueue queue, pid_t pid, std::function<void()> onExit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<ProcessExitWatch> watch(new ProcessExitWatch(queue, fd));
  watch->descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                                [onExit = std::move(onExit)](const boost::system::error_code& ec) {
                                  if (!ec) onExit();
                                });
  return watch;
}

namespace {
std::atomic<bool> stdinClosedAtStart{false};
}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) stdinClosedAtStart = true;
    // The lowest free descriptor is this one, as every lower one is open.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool startStdinWatchdog(const char* threadName, std::function<void()> onEnd) {
  int duplicate = stdinClosedAtStart ? -1 : ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDIN_FILENO);
    if (devnull != STDIN_FILENO) ::close(devnull);
  }
  if (duplicate < 0) return false;
  std::string name = threadName;
  std::thread([duplicate, name, onEnd = std::move(onEnd)] {
    setThreadName(name);
    char byte;
    for (;;) {
      ssize_t n = ::read(duplicate, &byte, 1);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(duplicate);
    onEnd();
  }).detach();
  return true;
}

}  // namespace ombrel::platform
