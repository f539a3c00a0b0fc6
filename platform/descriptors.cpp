#include "platform/descriptors.hpp"

#include <fcntl.h>

namespace ombrel::platform {

bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int closeInheritedDescriptors(posix_spawn_file_actions_t* actions) {
  // Runs close_range in the child, after the dup2 and open actions.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace ombrel::platform
