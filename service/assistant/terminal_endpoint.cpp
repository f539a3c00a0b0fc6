#include "service/assistant/terminal_endpoint.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peer_credentials.hpp"

// The terminal sync library provides these when it is linked into the program;
// declared weak so that this library also works (and is tested) without it.
extern "C" {
char* ombrel_tmux_sync_socket(void) __attribute__((weak));
void ombrel_tmux_sync_free_socket(char*) __attribute__((weak));
}

namespace ombrel::service {

std::string syncServiceSocketPath() {
  if (!ombrel_tmux_sync_socket) return {};
  char* raw = ombrel_tmux_sync_socket();
  if (!raw) return {};
  std::string path(raw);
  if (ombrel_tmux_sync_free_socket) ombrel_tmux_sync_free_socket(raw);
  return path;
}

std::string TerminalEndpoint::resolvedPath() const {
  if (socket) return *socket;
  return syncServiceSocketPath();
}

int TerminalEndpoint::open(const std::string& path, std::optional<int> receiveTimeoutSeconds) {
  sockaddr_un address{};
  // The path and its terminating zero must fit the platform's 104-byte limit.
  if (path.size() + 1 > 104) throw TerminalFailure("terminal provider socket path is too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw TerminalFailure("Could not create terminal provider socket");
  timeval send{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  if (receiveTimeoutSeconds) {
    timeval receive{*receiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  }
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } while (rc < 0 && errno == EINTR);
  // Only a terminal service of this user may receive the headset's requests.
  auto peer = rc == 0 ? platform::unixPeerUid(fd) : std::nullopt;
  if (rc < 0 || path.empty() || !peer || *peer != ::getuid()) {
    ::close(fd);
    throw TerminalFailure("Could not connect to terminal provider session at " + path);
  }
  return fd;
}

}  // namespace ombrel::service
