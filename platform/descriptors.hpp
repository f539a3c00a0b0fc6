#pragma once
// Descriptors that do not leak into child processes: every socket and file
// the service opens is close-on-exec, and every child starts with only the
// descriptors it is given (its standard streams).
#include <spawn.h>

namespace ombrel::platform {

// Marks `fd` close-on-exec; false when the descriptor is not valid.
bool setCloseOnExec(int fd);

// Adds, as the last file action, the closing of every descriptor from 3 up in
// the child, so that it keeps only the standard streams the earlier actions
// set up. Returns the posix_spawn error code (0 on success).
int closeInheritedDescriptors(posix_spawn_file_actions_t* actions);

}  // namespace ombrel::platform
