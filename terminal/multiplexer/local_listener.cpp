#include "terminal/multiplexer/local_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelk_tmux::server {

namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;

namespace {

// True when a server accepts a connection at `path`.
bool someone_listens(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::shared_ptr<LocalListener> LocalListener::bind(boost::asio::any_io_executor executor, const fs::path& path,
                                                   std::error_code& error, std::string& message) {
  error.clear();
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) {
      message = error.message();
      return nullptr;
    }
  }
  if (someone_listens(path)) {
    error = std::make_error_code(std::errc::address_in_use);
    message = "already listening at " + path.string();
    return nullptr;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = std::error_code(errno, std::generic_category());
    message = error.message();
    return nullptr;
  }
  std::shared_ptr<LocalListener> listener(new LocalListener(executor, path));
  boost::system::error_code ec;
  listener->acceptor_.open(stream_protocol(), ec);
  if (!ec) {
    // Owner-only from the moment the file exists.
    mode_t old = ::umask(077);
    listener->acceptor_.bind(stream_protocol::endpoint(path.string()), ec);
    ::umask(old);
  }
  if (!ec) listener->acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::generic_category());
  struct stat st {};
  if (!ec && ::lstat(path.c_str(), &st) != 0) ec.assign(errno, boost::system::generic_category());
  if (ec) {
    error = std::error_code(ec.value(), std::generic_category());
    message = ec.message();
    listener->unlinked_ = true;
    return nullptr;
  }
  listener->device_ = st.st_dev;
  listener->inode_ = st.st_ino;
  return listener;
}

void LocalListener::unlink() {
  if (unlinked_) return;
  unlinked_ = true;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
}

LocalListener::~LocalListener() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  unlink();
}

}  // namespace pelk_tmux::server
