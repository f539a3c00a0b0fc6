#include "terminal/bridge/local_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelk_bridge::local {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

ListenError os_error(std::error_code ec) { return ListenError{ec, ec.message()}; }

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Listener::Listener(stream::acceptor acceptor, std::filesystem::path path, dev_t device, ino_t inode)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), device_(device), inode_(inode), owns_(true) {}

Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      owns_(std::exchange(other.owns_, false)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    unlink();
    acceptor_ = std::move(other.acceptor_);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

Listener::~Listener() { unlink(); }

void Listener::unlink() {
  if (!owns_) return;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return;
  if (info.st_dev == device_ && info.st_ino == inode_) ::unlink(path_.c_str());
}

asio::awaitable<Result<Listener, ListenError>> Listener::bind(std::filesystem::path path) {
  auto executor = co_await asio::this_coro::executor;

  // 1. The parent folder, owner-only when we make it.
  if (path.has_parent_path()) {
    std::error_code ec;
    const auto parent = path.parent_path();
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) co_return fail(os_error(ec));
      std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
      if (ec) co_return fail(os_error(ec));
    }
  }

  // 2. A live server answers: leave it alone. Anything else at the path goes.
  {
    stream::socket probe(executor);
    boost::system::error_code ec;
    if (path.string().size() < sizeof(sockaddr_un::sun_path)) {
      co_await probe.async_connect(stream::endpoint(path.string()), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = asio::error::name_too_long;
    }
    if (!ec) {
      probe.close(ec);
      co_return fail(ListenError{std::make_error_code(std::errc::address_in_use), "already listening at " + path.string()});
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) co_return fail(os_error(errno_code()));
  }

  // 3. Bind and listen.
  stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(stream(), ec);
  if (!ec) acceptor.bind(stream::endpoint(path.string()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ListenError{std::error_code(ec.value(), std::generic_category()), ec.message()});

  // 4. Owner only.
  if (::chmod(path.c_str(), 0600) != 0) {
    auto error = errno_code();
    acceptor.close(ec);
    co_return fail(os_error(error));
  }

  // 5. The file's identity, to recognise it when removing it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    auto error = errno_code();
    acceptor.close(ec);
    co_return fail(os_error(error));
  }
  co_return Listener(std::move(acceptor), std::move(path), info.st_dev, info.st_ino);
}

asio::awaitable<Result<Listener::Socket, std::error_code>> Listener::accept() {
  boost::system::error_code ec;
  Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(std::error_code(ec.value(), std::generic_category()));
  co_return std::move(socket);
}

}  // namespace pelk_bridge::local
