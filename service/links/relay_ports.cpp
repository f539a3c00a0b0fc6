#include "relay_ports.hpp"

namespace ombrel::links {

RelayPorts& RelayPorts::shared() {
  static RelayPorts* instance = new RelayPorts();
  return *instance;
}

void RelayPorts::insert(uint16_t port) {
  std::lock_guard guard(lock_);
  ports_.insert(port);
}

void RelayPorts::remove(uint16_t port) {
  std::lock_guard guard(lock_);
  if (auto it = ports_.find(port); it != ports_.end()) ports_.erase(it);
}

bool RelayPorts::contains(const boost::asio::ip::tcp::endpoint& endpoint) const {
  auto address = endpoint.address();
  if (!address.is_v4() || address.to_v4() != boost::asio::ip::address_v4::loopback()) return false;
  std::lock_guard guard(lock_);
  return ports_.count(endpoint.port()) > 0;
}

}  // namespace ombrel::links
