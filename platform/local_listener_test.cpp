// The local socket listener: owner-only sockets, stale files, live servers
// left alone, removal only of its own file, close-on-exec descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/local_listener.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ombrel::platform::LocalListener;
using ombrel::platform::LocalListenError;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using ombrel::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  ::lstat(p.c_str(), &info);
  return info.st_mode & 0777;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::unique_ptr<LocalListener> bind(asio::io_context& io, const fs::path& path, LocalListenError& error) {
  return LocalListener::bind(io.get_executor(), path, error);
}

TEST(LocalListener, BindsOwnerOnlyAcceptsAndClearsStaleFiles) {
  TempDir dir;
  asio::io_context io;
  LocalListenError error;
  const auto path = dir / "new" / "folder" / "control.sock";
  auto listener = bind(io, path, error);
  ASSERT_TRUE(listener) << error.message;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  // A connection is accepted, and neither end of the service leaks into children.
  asio::local::stream_protocol::socket client(io);
  client.connect(asio::local::stream_protocol::endpoint(path.string()));
  std::optional<LocalListener::Socket> accepted;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await listener->accept();
    if (!ec) accepted.emplace(std::move(socket));
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(close_on_exec(accepted->native_handle()));

  // A regular file and a dead socket where the socket goes are replaced.
  const auto file = dir / "file.sock";
  std::ofstream(file) << "x";
  EXPECT_TRUE(bind(io, file, error)) << error.message;
  const auto dead = dir / "dead.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dead.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto replaced = bind(io, dead, error);
  ASSERT_TRUE(replaced) << error.message;
  EXPECT_TRUE(fs::is_socket(dead));
}

TEST(LocalListener, LeavesLiveServersAndOthersFilesAlone) {
  TempDir dir;
  asio::io_context io;
  LocalListenError error;
  const auto path = dir / "busy.sock";
  {
    auto live = bind(io, path, error);
    ASSERT_TRUE(live);
    auto refused = bind(io, path, error);
    EXPECT_FALSE(refused);
    EXPECT_EQ(error.message, "already listening at " + path.string());
    EXPECT_EQ(error.code, std::make_error_code(std::errc::address_in_use));
    EXPECT_TRUE(fs::is_socket(path));
  }
  EXPECT_FALSE(fs::exists(path));

  // A's file is removed and B binds the path: dropping A leaves B's file.
  auto a = bind(io, path, error);
  ASSERT_TRUE(a);
  fs::remove(path);
  auto b = bind(io, path, error);
  ASSERT_TRUE(b);
  a.reset();
  EXPECT_TRUE(fs::is_socket(path));
  b->unlink();
  EXPECT_FALSE(fs::exists(path));
  b->unlink();  // harmless again
  b.reset();

  // A path too long for a socket address is an error, not a crash.
  EXPECT_FALSE(bind(io, dir / std::string(200, 'x'), error));
  EXPECT_FALSE(error.message.empty());
}

TEST(LocalListener, CancelEndsAWaitingAccept) {
  TempDir dir;
  asio::io_context io;
  LocalListenError error;
  auto listener = bind(io, dir / "s.sock", error);
  ASSERT_TRUE(listener);
  boost::system::error_code ended;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await listener->accept();
    ended = ec;
  }, asio::detached);
  io.poll();
  listener->cancel();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ended, asio::error::operation_aborted);
}

}  // namespace
