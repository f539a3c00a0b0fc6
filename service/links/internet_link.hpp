#pragma once
// The internet link: an outbound secure websocket to the relay service, where
// this machine and a headset meet in a room. Once the other end is there, the
// websocket's binary messages are bridged to a plain TCP connection to the
// link relay on 127.0.0.1; the link relay's TLS runs end to end inside them.
// Beside the room, a pairing connection is kept open while the desktop app has
// a pairing window open (link-pairing.json), so a new headset can pair
// through the relay service. Nothing of the internet link is logged.
//
// Settings (environment):
//   OMBREL_RELAY_HOST          relay service host, optionally "host:port" (default relay.ombrel.app:443)
//   OMBREL_RELAY_ROOM_LABEL    23 ASCII characters, input of the room id
//   OMBREL_RELAY_BEARER_LABEL  23 ASCII characters, input of the room bearer
//   OMBREL_RELAY_CA_FILE       PEM file of trusted CAs (default: the system's trust store)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/links/link_identity.hpp"

namespace ombrel::links {

inline constexpr std::string_view defaultRoomLabel = "ombrel-internet-room-v1";
inline constexpr std::string_view defaultBearerLabel = "ombrel-internet-auth-v1";

struct InternetLinkSettings {
  using Seconds = std::chrono::duration<double>;
  std::string host = "relay.ombrel.app";
  uint16_t port = 443;
  std::string roomLabel{defaultRoomLabel};
  std::string bearerLabel{defaultBearerLabel};
  std::filesystem::path caFile;  // empty: the system's default trust store

  Seconds firstBackoff{2}, backoffCap{60}, stableAfter{15};
  Seconds tick{1};
  int pingEveryTicks = 20;
  Seconds requestTimeout{60};
  Seconds windowPoll{1}, pairingPause{3}, approvalLimit{90}, approvedPoll{0.25}, windowGrace{2};

  // Told of every relay connection's end: its path and the error text (empty
  // for a normal end). For tests; the link itself logs nothing.
  std::function<void(const std::string& path, const std::string& error)> onConnectionEnded;

  static InternetLinkSettings fromEnvironment();
};

// The pairing window as the pairing task reads it from link-pairing.json.
struct InternetPairingWindow {
  std::string code;
  double expires = 0;
  bool operator==(const InternetPairingWindow&) const = default;
  static std::optional<InternetPairingWindow> read(const std::filesystem::path& file);
};

struct InternetPairingApproval {
  std::string code;
  double expires = 0;
  std::string verification;
  std::string approval;
  bool operator==(const InternetPairingApproval&) const = default;
  std::string json() const;  // compact, no white space
  static std::optional<InternetPairingApproval> read(const std::filesystem::path& file);
};

// The back-off wait after a relay connection: `delay` was the previous wait
// (0 before the first), `stable` tells whether the connection lasted long enough.
std::chrono::duration<double> nextInternetBackoff(std::chrono::duration<double> previous, bool stable,
                                                  const InternetLinkSettings& settings);

// A verify request's "approval" must be a UUID in its 36-character form.
bool isUuidText(std::string_view text);
// Exactly six ASCII digits.
bool isVerificationCode(std::string_view text);

class InternetLink {
 public:
  // Starts the room task and the pairing task and returns at once.
  InternetLink(const LinkIdentity& identity, uint16_t port, std::filesystem::path directory,
               InternetLinkSettings settings = InternetLinkSettings::fromEnvironment());
  // Cancels the room task, then the pairing task; open relay connections close.
  ~InternetLink();
  InternetLink(const InternetLink&) = delete;
  InternetLink& operator=(const InternetLink&) = delete;

  // SHA-256 of the label's UTF-8 bytes followed by the token, 64 lowercase hex digits.
  static std::string digest(std::string_view label, std::span<const uint8_t> token);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::links
