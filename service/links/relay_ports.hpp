#pragma once
// The local source ports of the link relay's upstream connections. A main-port
// or display-port connection from such a port on 127.0.0.1 is a relayed
// connection, that is a paired headset; each port also names the relay
// connection (the headset's link) whose channel it carries.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace ombrel::links {

class RelayPorts {
 public:
  static RelayPorts& shared();

  // A number no other relay connection of this process has (never 0).
  static uint64_t newOwner();

  // `owner`: the relay connection the port's channel belongs to (0: none known).
  void insert(uint16_t port, uint64_t owner = 0);
  void remove(uint16_t port);
  // True only for 127.0.0.1 and a port in the set.
  bool contains(const boost::asio::ip::tcp::endpoint& endpoint) const;
  // The relay connection whose channel comes from `endpoint`, when
  // `contains` is true for it.
  std::optional<uint64_t> owner(const boost::asio::ip::tcp::endpoint& endpoint) const;

 private:
  mutable std::mutex lock_;
  std::multimap<uint16_t, uint64_t> ports_;
};

}  // namespace ombrel::links
