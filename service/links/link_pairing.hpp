#pragma once
// Pairing a headset through the link relay: the pairing request
// ("OMP1" + u16 length + JSON {"code", "name"}), the pairing window file
// "link-pairing.json" that the desktop app writes, and the single reply
// ("OMPK" + configuration, or "OMPE" + a message for the user).
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/links/link_identity.hpp"

namespace ombrel::links {

inline constexpr size_t pairingBodyLimit = 512;
inline constexpr std::string_view wrongCodeMessage = "That code is not right. Check the code in Ombrel Desktop.";
inline constexpr std::string_view closedWindowMessage =
    "Open Ombrel Desktop on your computer and click Pair a headset, then enter the code it shows.";

// The pairing window the desktop app opens by writing "link-pairing.json".
struct PairingWindow {
  enum class Outcome { closed, wrong, accepted };

  std::filesystem::path url;

  static PairingWindow inDirectory(const std::filesystem::path& directory) {
    return PairingWindow{directory / "link-pairing.json"};
  }

  // Checks a received code against the window at Unix time `now` (seconds).
  // A match removes the file; a wrong code counts "attempts" in the file and
  // the fifth one removes it.
  Outcome check(std::string_view code, double now) const;
};

// "OMPK" / "OMPE", the text's UTF-8 length (u16 LE, at most 65535) and the text.
std::vector<uint8_t> pairingReply(std::string_view magic, std::string_view text);

struct PairingAnswer {
  std::vector<uint8_t> reply;
  double delay = 0;  // seconds to wait before sending the reply
};

// Decides one pairing request body. `local` is the Mac-side endpoint of the
// headset's connection (its address becomes the configuration's "host").
// nullopt: the request is malformed and the connection is closed unanswered.
std::optional<PairingAnswer> pairHeadset(std::span<const uint8_t> body, std::optional<boost::asio::ip::tcp::endpoint> local,
                                         const PairingWindow& window, const LinkIdentity& identity, uint16_t port);

// The headset name as logged: control and format characters removed, at most
// 64 Unicode scalars; "headset" when absent.
std::string sanitizedHeadsetName(std::string_view name);

// The Mac address a connection arrived on, as dotted decimal (IPv4, or the
// IPv4 inside an IPv4-mapped IPv6 address).
std::optional<std::string> dottedIPv4(const boost::asio::ip::address& address);

}  // namespace ombrel::links
