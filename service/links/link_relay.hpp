#pragma once
// The link relay: the TLS listener through which a headset reaches this
// machine. A connection starts with the 32-byte link token (or a pairing
// request) and then carries relay frames that multiplex up to 32 channels,
// each a plain TCP connection from 127.0.0.1 to a local destination port.
//
// Relay frame, little-endian: type u8, channel u32, length u32, payload.
//   1 open (headset → relay, payload: 1 destination byte)   2 data (both)
//   3 close (both)   4 opened (relay → headset)   6 ping   7 pong (channel 0)
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/thread_loops.hpp"
#include "service/links/link_identity.hpp"
#include "service/links/link_pairing.hpp"
#include "service/links/relay_admission.hpp"

namespace ombrel::links {

class BonjourAdvertiser;
class RelayPeer;

namespace relay {
// Token holders that have completed a frame: the served headsets.
inline constexpr size_t maxPeers = 8;
inline constexpr size_t maxChannels = 32;
inline constexpr size_t upstreamReadSize = 65536;
inline constexpr uint32_t maxFramePayload = 32768;
inline constexpr size_t pauseAbove = 524288;     // upstream reading pauses at 512 KiB queued
inline constexpr size_t closeAbove = 2097152;    // the peer is closed past 2 MiB either way
// The same two bounds for the bytes all peers of a relay hold together: past
// the first every peer's upstream reading pauses and no peer's headset is
// read, past the second the peer that adds to them is closed.
inline constexpr size_t allPauseAbove = 8388608;   // 8 MiB
inline constexpr size_t allCloseAbove = 16777216;  // 16 MiB
inline constexpr std::string_view acknowledgement = "OML1";

enum FrameType : uint8_t { open = 1, data = 2, close = 3, opened = 4, ping = 6, pong = 7 };
}  // namespace relay

// Time-outs of relay peers, in seconds.
struct RelayTimings {
  double handshake = 5;        // from acceptance until TLS is ready
  double authentication = 10;  // from TLS ready until the token
  double silenceCheck = 5;     // watchdog period once authenticated
  double silence = 30;         // closes after this long without headset bytes
  // A token holder completes every frame within this of the frame's first
  // byte.
  double frame = 5;
};

class LinkRelay : public std::enable_shared_from_this<LinkRelay> {
 public:
  // Takes a connected stream socket's descriptor (true) or leaves it
  // (false); `peer` is where the headset's connection came from
  // ("address:port").
  using HandOver = std::function<bool(int fd, const std::string& peer)>;

  struct Options {
    uint16_t port = 7274;  // 0 picks a free port (tests)
    std::map<uint8_t, uint16_t> destinations;
    // Destinations served in this process: given one end of a connected
    // local stream socket pair for each channel opened to them (false when
    // they serve none now; the channel then connects to the port).
    std::map<uint8_t, HandOver> handOver;
    std::filesystem::path directory;
    bool loopbackOnly = false;
    RelayTimings timings;
    relay::StartupLimits startups;
    // Advertise "_ombrel._tcp" (link relay only; never for loopback-only).
    bool advertise = true;
    // The listener failed: by default logs "fatal: secure relay failed: …"
    // and exits the process with status 1. The text passed is the error.
    std::function<void(const std::string&)> onListenerFailed;
  };

  // Loads the identity and prepares the listener without starting it.
  // Throws LinkFailure or std::filesystem_error (the identity's errors).
  static std::shared_ptr<LinkRelay> create(const Options& options);
  static std::shared_ptr<LinkRelay> create(uint16_t port, std::map<uint8_t, uint16_t> destinations,
                                           const std::filesystem::path& directory, bool loopbackOnly);
  ~LinkRelay();

  // Binds and listens on the relay's queue.
  void start();
  // Closes the listener, the advertisement and every peer (tests, benchmarks).
  void stop();

  // The bound port once listening (0 before).
  uint16_t port() const { return boundPort_.load(); }
  bool listening() const { return boundPort_.load() != 0; }
  // Connections of every kind, and those that presented the token.
  size_t peerCount() const { return peerCount_.load(); }
  size_t authenticatedCount() const { return authenticatedCount_.load(); }
  // Bytes all peers hold: queued toward their headsets or their upstreams.
  size_t heldBytes() const { return held_->load(); }
  const LinkIdentity& identity() const { return identity_; }
  bool loopbackOnly() const { return options_.loopbackOnly; }

  // Decides one pairing request (runs one at a time for all peers of a relay).
  static std::optional<PairingAnswer> pair(std::span<const uint8_t> body, std::optional<boost::asio::ip::tcp::endpoint> local,
                                           const PairingWindow& window, const LinkIdentity& identity, uint16_t port);

 private:
  friend class RelayPeer;
  explicit LinkRelay(Options options);
  void listen();
  void acceptNext();
  void accepted(platform::ThreadLoops::Lease loop, boost::asio::ip::tcp::socket socket);
  void listenerFailed(const std::string& error);
  std::optional<PairingAnswer> pairFor(std::span<const uint8_t> body, std::optional<boost::asio::ip::tcp::endpoint> local);
  void removePeer(uint64_t id);
  // A pending peer took a step (bytes of its handshake, the end of TLS).
  void advanced(uint64_t id);
  // A peer presented the token: false when it has given its place up meanwhile.
  bool admit(uint64_t id);
  // A token holder's first frame is complete: true when it takes one of the
  // places of served headsets.
  bool claimPlace(uint64_t id);
  void recount();  // peersLock_
  // Of the pending connections `ids` (with their `progress`), the one that
  // gives its place to a newcomer; peersLock_.
  std::optional<uint64_t> leastAdvanced(const std::vector<uint64_t>& ids, std::vector<relay::Pending>& progress,
                                        std::chrono::steady_clock::time_point now);
  // Bytes of the connection wait in the system to be read.
  static bool waitingToBeRead(int descriptor);
  // A peer waits for the bytes of all peers to fall below the pause mark.
  void waitForRoom(const std::shared_ptr<RelayPeer>& peer);
  // The bytes of all peers fell below the pause mark: wakes those waiting.
  void roomAgain();

  struct Entry {
    std::shared_ptr<RelayPeer> peer;
    std::string source;
    relay::Pending progress;  // while not served
    int descriptor = -1;      // the accepted socket's, while in its handshake
    bool authenticated = false;
    bool served = false;   // holds a place: completed a frame after its token
    bool dropped = false;  // gave its place to a newer connection; closing
  };

  Options options_;
  LinkIdentity identity_;
  PairingWindow window_;
  platform::SerialQueue queue_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Keyed by acceptance order, so the first unauthenticated entry is the oldest.
  std::mutex peersLock_;
  std::map<uint64_t, Entry> peers_;
  uint64_t nextPeer_ = 1;
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<size_t> peerCount_{0};
  std::atomic<size_t> authenticatedCount_{0};
  bool stopped_ = false;
  std::mutex pairingLock_;
  std::unique_ptr<BonjourAdvertiser> bonjour_;
  std::chrono::steady_clock::time_point lastGiveWayLog_;  // peersLock_
  std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
  std::mutex waitingLock_;
  std::vector<std::weak_ptr<RelayPeer>> waiting_;  // waitingLock_
};

}  // namespace ombrel::links
