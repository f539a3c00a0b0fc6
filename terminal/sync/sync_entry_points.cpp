// Entry points of terminal sync. The sync worker is not built yet: start
// records its arguments and says so once; stop has nothing to stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ombrel_tmux_sync.h"

namespace {
std::mutex slotLock;
bool started = false;
std::string socketPath;
}  // namespace

extern "C" bool ombrel_tmux_sync_start(const char* session, uint16_t port, const char* socket, const char* scope) {
  std::lock_guard guard(slotLock);
  if (started) return true;
  started = true;
  socketPath = socket ? socket : "";
  (void)session;
  (void)port;
  (void)scope;
  std::fprintf(stderr, "Ombrel tmux sync: terminal sync is not available in this build\n");
  return true;
}

extern "C" void ombrel_tmux_sync_stop(void) {
  std::lock_guard guard(slotLock);
  started = false;
}

extern "C" char* ombrel_tmux_sync_socket(void) {
  std::lock_guard guard(slotLock);
  return strdup(socketPath.c_str());
}

extern "C" void ombrel_tmux_sync_free_socket(char* socket) { std::free(socket); }
