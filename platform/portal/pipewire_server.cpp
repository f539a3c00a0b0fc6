#include "platform/portal/pipewire_server.hpp"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ombrel::portal {

std::string pipeWireSocket() {
  auto set = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  std::string remote = set("PIPEWIRE_REMOTE");
  if (remote.empty()) remote = "pipewire-0";
  if (remote.front() == '/') return remote;
  std::string folder = set("PIPEWIRE_RUNTIME_DIR");
  if (folder.empty()) folder = set("XDG_RUNTIME_DIR");
  if (folder.empty()) return "";
  return folder + "/" + remote;
}

std::optional<std::string> pipeWireUnreachable() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  pw_loop* loop = pw_loop_new(nullptr);
  if (!loop) return std::string("PipeWire could not be set up here");
  std::optional<std::string> why;
  if (pw_context* context = pw_context_new(loop, nullptr, 0)) {
    // Connecting a local socket needs no round of the loop: a server that
    // does not run refuses at once.
    errno = 0;
    if (pw_core* core = pw_context_connect(context, nullptr, 0)) {
      pw_core_disconnect(core);
    } else {
      const int error = errno;
      const std::string socket = pipeWireSocket();
      std::string detail;
      if (error == EACCES || error == EPERM)
        detail = socket + " is not open to this user";
      else if (socket.empty())
        detail = "neither PIPEWIRE_RUNTIME_DIR nor XDG_RUNTIME_DIR says where its socket is";
      else
        detail = "nothing listens on " + socket;
      why = "no PipeWire server answers in this session (" + detail + ")";
    }
    pw_context_destroy(context);
  } else {
    why = "PipeWire could not be set up here";
  }
  pw_loop_destroy(loop);
  return why;
}

}  // namespace ombrel::portal
