#include "relay_ports.hpp"

#include <atomic>

namespace ombrel::links {

namespace {
bool loopbackV4(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::loopback();
}
}  // namespace

RelayPorts& RelayPorts::shared() {
  static RelayPorts* instance = new RelayPorts();
  return *instance;
}

uint64_t RelayPorts::newOwner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

void RelayPorts::insert(uint16_t port, uint64_t owner) {
  std::lock_guard guard(lock_);
  ports_.emplace(port, owner);
}

void RelayPorts::remove(uint16_t port) {
  std::lock_guard guard(lock_);
  if (auto it = ports_.find(port); it != ports_.end()) ports_.erase(it);
}

bool RelayPorts::contains(const boost::asio::ip::tcp::endpoint& endpoint) const {
  if (!loopbackV4(endpoint)) return false;
  std::lock_guard guard(lock_);
  return ports_.count(endpoint.port()) > 0;
}

std::optional<uint64_t> RelayPorts::owner(const boost::asio::ip::tcp::endpoint& endpoint) const {
  if (!loopbackV4(endpoint)) return std::nullopt;
  std::lock_guard guard(lock_);
  auto it = ports_.find(endpoint.port());
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ombrel::links
