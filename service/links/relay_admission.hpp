#pragma once
// Who gets into the link relay. A connection is pending until it has
// completed a frame after the link token (it is still in TLS, before its
// token, or holds the token and has sent no frame); the eight places of
// served headsets go to token holders at their first frame. Pending
// connections are limited in all and per source, and a newcomer always gets
// in: when the pending places are full, the one that has advanced least
// gives its place up. So connections that stall at any step, from however
// many addresses, never keep out a headset that goes through its handshake
// and token without pausing.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace ombrel::links::relay {

struct StartupLimits {
  // Pending connections in all, and of one source.
  size_t pending = 256;
  size_t perSource = 8;
};

// The source a connection counts against: its IPv4 address (an IPv4-mapped
// IPv6 address counts as that IPv4 address), or the /64 of an IPv6 address,
// which one host normally holds whole.
std::string sourceOf(const boost::asio::ip::tcp::endpoint& remote);

// "address:port" as people read it ("[v6 address]:port"; an IPv4-mapped
// address in its IPv4 form).
std::string addressOf(const boost::asio::ip::tcp::endpoint& remote);

// How far a pending connection has come.
enum class Progress {
  silent,     // accepted, nothing received yet
  advancing,  // received bytes of its handshake, its token or a frame
};

struct Pending {
  Progress progress = Progress::silent;
  // When it was accepted (silent), else when it last took a step: bytes of
  // its handshake, the end of TLS, its token.
  std::chrono::steady_clock::time_point since;
  // How many pending connections its source has.
  size_t ofSource = 1;
};

// Which of `pending` gives its place to a newcomer: the connection that was
// accepted longest ago of those that have sent nothing; else one of a
// source that holds the most pending places, the one of them whose last
// step lies furthest back. So a source's first connection keeps its place
// while another source holds more, however fast the others come and go.
// Nothing when `pending` is empty.
std::optional<size_t> leastAdvanced(std::span<const Pending> pending);

}  // namespace ombrel::links::relay
