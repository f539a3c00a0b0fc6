#include "app/core/supervisor/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/thread_name.hpp"
#include "platform/process_exit.hpp"

namespace ombrel_desktop::macos {

namespace {

int signalWriteEnd = -1;

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

bool quit_on_signals(Shell& shell, Helpers helpers) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  signalWriteEnd = pair[1];
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(s, &action, nullptr) != 0) return false;
  int readEnd = pair[0];
  try {
    std::thread([&shell, helpers = std::move(helpers), readEnd] {
      ombrel::setThreadName("signals");
      // A signal that arrived before this thread ran counts too: the pair
      // is new, so every byte in it stands for a signal to act on.
      char buffer[1];
      for (;;) {
        ssize_t n = ::read(readEnd, buffer, 1);
        if (n > 0) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (const auto& service : helpers.services) service->begin_shutdown(false);
      shell.requestExit(0);
      std::this_thread::sleep_for(std::chrono::seconds(4));
      service::shutdown_all(helpers.services, false);
      ombrel::platform::exitProcess(0);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace ombrel_desktop::macos
