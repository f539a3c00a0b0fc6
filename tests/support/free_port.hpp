#pragma once
// A TCP port for a test to hand to a program on its command line, which binds
// it a moment later. Ports are drawn at random below the kernel's ephemeral
// range, so the kernel's own choices (every outgoing connection of a busy
// test run takes one) never take it in between. Each draw is also noted in a
// folder that every test process shares, so that two tests running at once
// never draw the same port while the first may still be about to bind it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace ombrel::testing {

inline bool portIsFree(uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context context;
  boost::system::error_code ec;
  ip::tcp::acceptor v4(context);
  v4.open(ip::tcp::v4(), ec);
  if (!ec) v4.bind({ip::address_v4::any(), port}, ec);
  if (ec) return false;
  ip::tcp::acceptor v6(context);
  v6.open(ip::tcp::v6(), ec);
  if (ec) return true;  // no IPv6 here
  v6.set_option(ip::v6_only(true), ec);
  v6.bind({ip::address_v6::any(), port}, ec);
  return !ec;
}

// Claims `port` for this draw among all test processes: false while another
// process drew it within the last ten minutes. A note older than that is
// taken over; its test has bound the port or given it up long since.
inline bool claimPort(uint16_t port) {
  static const std::string folder = [] {
    std::string f = "/tmp/ombrel-test-ports";
    ::mkdir(f.c_str(), 01777);
    return f;
  }();
  const std::string note = folder + "/" + std::to_string(port);
  int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) return true;  // no shared folder: the draw alone decides
  struct stat st {};
  if (::stat(note.c_str(), &st) != 0) return false;
  if (std::time(nullptr) - st.st_mtime < 600) return false;
  return ::utimensat(AT_FDCWD, note.c_str(), nullptr, 0) == 0;
}

inline uint16_t freePort() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto port = static_cast<uint16_t>(pick(random));
    // After many refused claims the notes are full: the draw alone decides.
    if ((attempt >= 300 || claimPort(port)) && portIsFree(port)) return port;
  }
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor any(context, {boost::asio::ip::address_v4::loopback(), 0});
  return any.local_endpoint().port();
}

// A loopback port that refuses connections for the rest of the test program:
// a socket is bound to it and never listens, so no other process can start
// listening there in the meantime.
inline uint16_t refusingPort() {
  namespace ip = boost::asio::ip;
  static boost::asio::io_context context;
  static std::vector<std::unique_ptr<ip::tcp::socket>> held;
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto socket = std::make_unique<ip::tcp::socket>(context);
  socket->open(ip::tcp::v4());
  socket->bind({ip::address_v4::loopback(), 0});
  uint16_t port = socket->local_endpoint().port();
  held.push_back(std::move(socket));
  return port;
}

}  // namespace ombrel::testing
