#pragma once
// A listener for local (Unix-domain) stream sockets that never takes over a
// path where a live server answers, clears a stale socket file left by a dead
// process, makes the socket owner-only (0600), and on unlink or destruction
// removes its socket file only while the file at the path is still its own
// (same device and inode as right after binding).
#include <boost/asio.hpp>

#include <filesystem>
#include <string>
#include <system_error>

#include <sys/types.h>

#include "terminal/bridge/result.hpp"

namespace pelk_bridge::local {

struct ListenError {
  std::error_code code;
  std::string message;  // "already listening at <path>", else the system text
};

class Listener {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Binds `path` on the calling coroutine's executor. Missing parent folders
  // are created owner-only (0700).
  static boost::asio::awaitable<Result<Listener, ListenError>> bind(std::filesystem::path path);

  boost::asio::awaitable<Result<Socket, std::error_code>> accept();
  // Removes the socket file if it is still this listener's; never fails.
  void unlink();

  const std::filesystem::path& path() const { return path_; }

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  ~Listener();

 private:
  Listener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, dev_t device,
           ino_t inode);
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owns_ = false;
};

}  // namespace pelk_bridge::local
