#include "service/links/relay_admission.hpp"

#include "platform/tcp_connection.hpp"

namespace ombrel::links::relay {

namespace {
boost::asio::ip::address unmapped(boost::asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}
}  // namespace

std::string sourceOf(const boost::asio::ip::tcp::endpoint& remote) {
  auto address = unmapped(remote.address());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string addressOf(const boost::asio::ip::tcp::endpoint& remote) {
  return platform::endpointName({unmapped(remote.address()), remote.port()});
}

std::optional<size_t> leastAdvanced(std::span<const Pending> pending) {
  std::optional<size_t> chosen;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!chosen) {
      chosen = i;
      continue;
    }
    const Pending& best = pending[*chosen];
    const Pending& other = pending[i];
    if (other.progress != best.progress) {
      if (other.progress == Progress::silent) chosen = i;
      continue;
    }
    if (other.progress == Progress::advancing && other.ofSource != best.ofSource) {
      if (other.ofSource > best.ofSource) chosen = i;
      continue;
    }
    if (other.since < best.since) chosen = i;
  }
  return chosen;
}

}  // namespace ombrel::links::relay
