#pragma once
// The listener of every local (Unix-domain) stream socket of the service: the
// terminal service socket, the terminal sync control socket and the hub's
// tests. It never takes over a path where a live server answers, clears a
// stale socket file left by a dead process, binds the socket owner-only
// (0600; missing parent folders are made owner-only), and on unlink or
// destruction removes its socket file only while the file at the path is
// still its own (same device and inode as right after binding). The
// listening socket and every accepted connection are close-on-exec.
#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <sys/types.h>

namespace ombrel::platform {

struct LocalListenError {
  std::error_code code;
  std::string message;  // "already listening at <path>", else the system's text
};

class LocalListener {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Binds `path` for connections handled on `executor`; null with `error`
  // set when it cannot.
  static std::unique_ptr<LocalListener> bind(boost::asio::any_io_executor executor, std::filesystem::path path,
                                             LocalListenError& error);

  // The next connection, or the accept error (operation_aborted after cancel).
  boost::asio::awaitable<std::pair<boost::system::error_code, Socket>> accept();
  // Ends a waiting accept.
  void cancel();
  // Removes the socket file if it is still this listener's; never fails.
  void unlink();

  const std::filesystem::path& path() const { return path_; }

  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

 private:
  LocalListener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, dev_t device,
                ino_t inode)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), device_(device), inode_(inode) {}

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace ombrel::platform
