#pragma once
// A TCP port for a test to hand to a program on its command line, which binds
// it a moment later. Ports are drawn at random below the kernel's ephemeral
// range, so neither the kernel's own choices (every outgoing connection of a
// busy test run takes one) nor another test drawing at the same time is
// likely to take it in between.
#include <boost/asio.hpp>

#include <cstdint>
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

inline uint16_t freePort() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto port = static_cast<uint16_t>(pick(random));
    if (portIsFree(port)) return port;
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
