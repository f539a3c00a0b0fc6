#include "platform/portal/pipewire_server.hpp"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ombrel::portal {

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
      why = std::string("no PipeWire server answers in this session (") +
            (error ? std::strerror(error) : "it refused the connection") + ")";
    }
    pw_context_destroy(context);
  } else {
    why = "PipeWire could not be set up here";
  }
  pw_loop_destroy(loop);
  return why;
}

}  // namespace ombrel::portal
