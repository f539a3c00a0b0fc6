#include "terminal/sync/local_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace ombrel_tmux_sync::local {

namespace fs = std::filesystem;

Listener::~Listener() {
  unlink();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::unlink() {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return;
  if (st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

asio::awaitable<Outcome<std::unique_ptr<Listener>>> Listener::bind(fs::path path) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return failure(SyncError::os(ec));
  }

  // Is a server answering at the path?
  {
    Socket probe(executor);
    auto [connect_error] = co_await probe.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (!connect_error) co_return failure(SyncError("already listening at " + path.string()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    co_return failure(SyncError::os({errno, std::generic_category()}));

  boost::system::error_code error;
  asio::local::stream_protocol::acceptor acceptor(executor);
  acceptor.open(asio::local::stream_protocol(), error);
  if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return failure(SyncError(error.message()));
  if (::chmod(path.c_str(), 0600) != 0) co_return failure(SyncError::os({errno, std::generic_category()}));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) co_return failure(SyncError::os({errno, std::generic_category()}));
  co_return std::unique_ptr<Listener>(new Listener(std::move(acceptor), std::move(path), st.st_dev, st.st_ino));
}

asio::awaitable<std::pair<boost::system::error_code, Socket>> Listener::accept() {
  auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
  co_return std::make_pair(error, std::move(socket));
}

}  // namespace ombrel_tmux_sync::local
