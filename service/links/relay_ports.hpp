#pragma once
// The local source ports of the link relay's upstream connections. A main-port
// or display-port connection from such a port on 127.0.0.1 is a relayed
// connection, that is a paired headset.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <mutex>
#include <set>

namespace ombrel::links {

class RelayPorts {
 public:
  static RelayPorts& shared();

  void insert(uint16_t port);
  void remove(uint16_t port);
  // True only for 127.0.0.1 and a port in the set.
  bool contains(const boost::asio::ip::tcp::endpoint& endpoint) const;

 private:
  mutable std::mutex lock_;
  std::multiset<uint16_t> ports_;
};

}  // namespace ombrel::links
