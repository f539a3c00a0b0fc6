// The local socket listener: owner-only sockets, stale files, live servers
// left alone, removal only of its own file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "terminal/bridge/fake_terminal_service.hpp"
#include "terminal/bridge/local_listener.hpp"

namespace {

using pelk_bridge::local::Listener;
namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&, task = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (!out) throw std::runtime_error("timed out");
  return std::move(*out);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat info {};
  ::lstat(p.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(LocalListener, BindsOwnerOnlyAndClearsStaleFiles) {
  pelk_bridge::fake::TempDir dir;
  asio::io_context io;
  const auto path = dir.path / "new" / "folder" / "control.sock";
  auto bound = run(io, Listener::bind(path));
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  // A connection is accepted.
  asio::local::stream_protocol::socket client(io);
  client.connect(asio::local::stream_protocol::endpoint(path.string()));
  auto accepted = run(io, bound.value().accept());
  EXPECT_TRUE(accepted);

  // A regular file where the socket goes is replaced.
  const auto other = dir.path / "file.sock";
  std::ofstream(other) << "x";
  auto replaced = run(io, Listener::bind(other));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(std::filesystem::is_socket(other));
}

TEST(LocalListener, LeavesLiveServersAndOthersFilesAlone) {
  pelk_bridge::fake::TempDir dir;
  asio::io_context io;
  const auto path = dir.path / "busy.sock";
  {
    pelk_bridge::fake::FakeTerminalService live(path);
    auto refused = run(io, Listener::bind(path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "already listening at " + path.string());
    EXPECT_EQ(refused.error().code, std::make_error_code(std::errc::address_in_use));
    EXPECT_TRUE(std::filesystem::is_socket(path));
  }

  // A's file is removed and B binds the path: dropping A leaves B's file.
  auto a = run(io, Listener::bind(path));
  ASSERT_TRUE(a);
  std::filesystem::remove(path);
  auto b = run(io, Listener::bind(path));
  ASSERT_TRUE(b);
  { Listener gone = std::move(a.value()); }
  EXPECT_TRUE(std::filesystem::is_socket(path));
  b.value().unlink();
  EXPECT_FALSE(std::filesystem::exists(path));
  b.value().unlink();  // harmless again
}

}  // namespace
