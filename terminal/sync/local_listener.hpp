#pragma once
// A listening Unix stream socket that refuses a path where a live server
// answers, clears a stale socket file, is owner-only (0600, in an owner-only
// folder) and removes its file when it goes, but only while the file is
// still its own.
#include <boost/asio.hpp>

#include <filesystem>
#include <memory>

#include "terminal/sync/sync_error.hpp"

namespace ombrel_tmux_sync::local {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Errors: "already listening at <path>" when a server answers there,
  // otherwise the operating system's text.
  static asio::awaitable<Outcome<std::unique_ptr<Listener>>> bind(std::filesystem::path path);

  // The next connection; an error ends accepting.
  asio::awaitable<std::pair<boost::system::error_code, Socket>> accept();

  // Removes the socket file when it is still this listener's.
  void unlink();
  const std::filesystem::path& path() const { return path_; }

 private:
  Listener(asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, dev_t dev, ino_t ino)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace ombrel_tmux_sync::local
