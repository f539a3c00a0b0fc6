#include "platform/local_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrel::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

namespace {

std::error_code errno_code(int value = errno) { return std::error_code(value, std::generic_category()); }

LocalListenError os_error(std::error_code code) { return LocalListenError{code, code.message()}; }

// True when a server takes connections at `path`. The probe never blocks: a
// server whose backlog is full still counts as live.
bool someone_listens(const fs::path& path) {
  const std::string text = path.string();
  sockaddr_un address{};
  if (text.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

}  // namespace

std::unique_ptr<LocalListener> LocalListener::bind(asio::any_io_executor executor, fs::path path,
                                                   LocalListenError& error) {
  error = {};
  // 1. The parent folder, owner-only when it is made here.
  if (path.has_parent_path()) {
    std::error_code ec;
    const fs::path parent = path.parent_path();
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (!ec) fs::permissions(parent, fs::perms::owner_all, ec);
      if (ec) {
        error = os_error(ec);
        return nullptr;
      }
    }
  }
  // 2. A live server answers: leave it alone. Anything else at the path goes.
  if (someone_listens(path)) {
    error = {std::make_error_code(std::errc::address_in_use), "already listening at " + path.string()};
    return nullptr;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = os_error(errno_code());
    return nullptr;
  }
  // 3. Bind and listen, close-on-exec from the start and owner-only from the
  // moment the file exists.
  const std::string text = path.string();
  sockaddr_un address{};
  if (text.size() >= sizeof address.sun_path) {
    error = os_error(std::make_error_code(std::errc::filename_too_long));
    return nullptr;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = os_error(errno_code());
    return nullptr;
  }
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = os_error(errno_code(bound != 0 ? bind_errno : errno));
    ::close(fd);
    return nullptr;
  }
  stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    error = os_error(std::error_code(ec.value(), std::generic_category()));
    return nullptr;
  }
  // 4. Owner only, whatever the file mode mask was.
  if (::chmod(path.c_str(), 0600) != 0) {
    error = os_error(errno_code());
    return nullptr;
  }
  // 5. The file's identity, to recognise it when removing it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    error = os_error(errno_code());
    return nullptr;
  }
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(acceptor), std::move(path), info.st_dev, info.st_ino));
}

asio::awaitable<std::pair<boost::system::error_code, LocalListener::Socket>> LocalListener::accept() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // accept4 makes the connection close-on-exec in the same step.
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Socket socket(executor);
      boost::system::error_code ec;
      socket.assign(stream(), fd, ec);
      if (ec) ::close(fd);
      co_return std::make_pair(ec, std::move(socket));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const boost::system::error_code ec(errno, boost::system::system_category());
      co_return std::make_pair(ec, Socket(executor));
    }
    auto [ec] = co_await acceptor_.async_wait(stream::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::make_pair(ec, Socket(executor));
  }
}

void LocalListener::cancel() {
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
}

void LocalListener::unlink() {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return;
  if (info.st_dev == device_ && info.st_ino == inode_) ::unlink(path_.c_str());
}

LocalListener::~LocalListener() {
  unlink();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace ombrel::platform
