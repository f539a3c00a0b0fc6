#pragma once
// The terminal service socket: a Unix stream listener that refuses to take
// over a socket another process still serves, replaces a stale one, is bound
// owner-only, and on the way out removes its socket file only when the file
// is still the one it created.
#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <sys/types.h>

namespace pelk_tmux::server {

class LocalListener {
 public:
  // Binds at `path`. On failure returns null and sets `error` and `message`
  // ("already listening at {path}" when a server answers there).
  static std::shared_ptr<LocalListener> bind(boost::asio::any_io_executor executor, const std::filesystem::path& path,
                                             std::error_code& error, std::string& message);
  ~LocalListener();

  boost::asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }
  const std::filesystem::path& path() const { return path_; }
  // Removes the socket file when it still has the recorded device and inode.
  void unlink();

 private:
  LocalListener(boost::asio::any_io_executor executor, std::filesystem::path path)
      : acceptor_(executor), path_(std::move(path)) {}
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool unlinked_ = false;
};

}  // namespace pelk_tmux::server
