#pragma once
// Who gets into the link relay, as a hardened server admits logins:
// connections still in their TLS handshake or before their token
// ("startups") are limited in number, per source and in all, with random
// early drop between a start and a full mark; the eight places of served
// headsets go to token holders, and a holder that has completed no frame
// gives its place up to a newcomer after a short claim time.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <random>
#include <string>

namespace ombrel::links::relay {

struct StartupLimits {
  // Up to `begin` startups every connection is taken; from there a new one is
  // refused with a chance that rises from `rate` percent to 100 % at `full`.
  size_t begin = 16;
  unsigned rate = 30;
  size_t full = 64;
  // Startups of one source; a new one beyond them replaces that source's oldest.
  size_t perSource = 8;
};

// The source a connection counts against: its IPv4 address (an IPv4-mapped
// IPv6 address counts as that IPv4 address), or the /64 of an IPv6 address,
// which one host normally holds whole.
std::string sourceOf(const boost::asio::ip::tcp::endpoint& remote);

enum class Startup {
  take,             // a place among the startups
  replaceOldest,    // taken, and the oldest startup of its source goes
  refuse,           // closed at once
};

// What happens to a new connection, with `startups` already under way and
// `ofSource` of them from its source.
Startup admitStartup(const StartupLimits& limits, size_t startups, size_t ofSource, std::mt19937& random);

}  // namespace ombrel::links::relay
