#include "service/links/relay_admission.hpp"

namespace ombrel::links::relay {

std::string sourceOf(const boost::asio::ip::tcp::endpoint& remote) {
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

Startup admitStartup(const StartupLimits& limits, size_t startups, size_t ofSource, std::mt19937& random) {
  // A source at its share only churns its own startups: the total stays.
  if (ofSource >= limits.perSource) return Startup::replaceOldest;
  if (startups >= limits.full) return Startup::refuse;
  if (startups < limits.begin) return Startup::take;
  const double span = static_cast<double>(limits.full - limits.begin);
  const double percent =
      limits.rate + (100.0 - limits.rate) * static_cast<double>(startups - limits.begin) / (span > 0 ? span : 1.0);
  return std::uniform_real_distribution<double>(0.0, 100.0)(random) < percent ? Startup::refuse : Startup::take;
}

}  // namespace ombrel::links::relay
