#include "app/extensions/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ombrel_desktop::extensions {

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return failure(system_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return failure(system_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failure(system_text(errno));
  return {};
}

}  // namespace ombrel_desktop::extensions
