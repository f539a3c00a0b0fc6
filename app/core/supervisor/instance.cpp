#include "app/core/supervisor/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/paths.hpp"

namespace ombrel_desktop::instance {

ClaimResult claim(const std::string& identifier) {
  auto folder = ombrel::perUserTemporaryDirectory();
  if (!folder) return ClaimError{"the per-user temporary folder is missing or not private"};
  std::string path = (*folder / (identifier + ".lock")).string();
  if (path.size() >= 1024) return ClaimError{"the per-user temporary folder's path is too long"};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ClaimError{std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return HeldElsewhere{};
    return ClaimError{std::strerror(error)};
  }
  return Claimed{fd};
}

}  // namespace ombrel_desktop::instance
