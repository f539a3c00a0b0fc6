#pragma once
// The headset's end of a link relay connection, for tests. Blocking calls with
// bounded waits; one thread uses one HeadsetLink.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::testing {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

struct HeadsetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Relay frame types as the headset sees them.
enum RelayType : uint8_t { kOpen = 1, kData = 2, kClose = 3, kOpened = 4, kPing = 6, kPong = 7 };
inline constexpr uint8_t kDestinationSync = 1;
inline constexpr uint8_t kDestinationMain = 2;

struct RelayFrame {
  uint8_t type = 0;
  uint32_t channel = 0;
  std::vector<uint8_t> payload;
  std::string text() const { return {payload.begin(), payload.end()}; }
};

struct PairingReply {
  std::string magic;  // "OMPK" or "OMPE"
  std::string text;
};

// What a link configuration string ("ombrel:" + Base64 JSON) holds.
struct LinkConfiguration {
  std::string fingerprint, host, name;
  std::vector<std::string> hosts;
  uint16_t port = 0;
  std::vector<uint8_t> token;
  std::string json;  // the decoded JSON text
  static LinkConfiguration parse(std::string_view configuration);  // throws HeadsetError
};

std::vector<uint8_t> base64Decode(std::string_view text);
std::vector<uint8_t> encodeRelayFrame(uint8_t type, uint32_t channel, std::string_view payload);
std::vector<uint8_t> pairingRequest(std::string_view json);

class HeadsetLink {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // Expected SHA-256 of the server certificate (lowercase hex); empty: accept any.
    std::string fingerprint;
    Duration timeout = 5s;
    // Socket receive buffer in bytes before connecting (0: system default).
    int receiveBuffer = 0;
    // Offered TLS versions (OpenSSL constants); 0 leaves the library's.
    int minVersion = 0, maxVersion = 0;
    // The local address to connect from (empty: the system's choice), such
    // as another address of 127.0.0.0/8 to stand for another machine.
    std::string source = "";
  };

  // Connects and completes TLS. Throws HeadsetError (also when the pinned
  // fingerprint does not match).
  explicit HeadsetLink(Options options);
  HeadsetLink(uint16_t port, std::string fingerprint = {});
  ~HeadsetLink();

  std::string peerFingerprint() const { return peerFingerprint_; }
  std::string tlsVersion() const;

  // Sends the link token and waits for "OML1"; false when the relay closes.
  bool authenticate(const std::vector<uint8_t>& token);
  // Sends a pairing request and reads the single reply; nullopt when the
  // relay closes without one.
  std::optional<PairingReply> pair(std::string_view code, std::optional<std::string> name = std::nullopt);
  std::optional<PairingReply> pairRaw(std::string_view json);
  std::optional<PairingReply> readPairingReply(Duration timeout);

  void send(const std::vector<uint8_t>& bytes);
  void send(std::string_view bytes);
  void sendFrame(uint8_t type, uint32_t channel, std::string_view payload = {});
  void open(uint32_t channel, uint8_t destination) { sendFrame(kOpen, channel, std::string(1, char(destination))); }
  void data(uint32_t channel, std::string_view bytes) { sendFrame(kData, channel, bytes); }
  void close(uint32_t channel) { sendFrame(kClose, channel); }
  void ping() { sendFrame(kPing, 0); }

  // The next frame; nullopt on time-out or when the relay has closed.
  std::optional<RelayFrame> readFrame(Duration timeout);
  // Skips frames until one of `type` on `channel` arrives.
  std::optional<RelayFrame> waitFor(uint8_t type, uint32_t channel, Duration timeout);
  // Collects `count` bytes of data frames on `channel`.
  std::optional<std::string> readChannel(uint32_t channel, size_t count, Duration timeout);
  // The next data payload of `channel`; frames of other channels that arrive
  // meanwhile are kept for their own calls. nullopt on time-out, on the
  // channel's close frame or when the relay has closed.
  std::optional<std::string> readChannelData(uint32_t channel, Duration timeout);
  // Opens a channel and waits for "opened"; false on close or time-out.
  bool openAndWait(uint32_t channel, uint8_t destination, Duration timeout = 5s);

  // Exactly `count` raw bytes; nullopt on time-out or close.
  std::optional<std::vector<uint8_t>> readExactly(size_t count, Duration timeout);
  // True once the relay has closed the connection (end of stream or reset)
  // within `timeout`; bytes arriving meanwhile are kept.
  bool waitClosed(Duration timeout);
  bool closedByPeer() const { return ended_; }

  // Local endpoint of the TCP connection.
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  // Closes the connection from the headset's side.
  void disconnect();

  // Bytes received and not yet consumed.
  size_t buffered() const { return inbox_.size(); }

 private:
  bool fill(size_t count, std::chrono::steady_clock::time_point deadline);
  void armRead();

  Options options_;
  boost::asio::io_context context_;
  boost::asio::ssl::context tls_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string peerFingerprint_;
  std::vector<uint8_t> inbox_;
  std::array<uint8_t, 65536> readBuffer_{};
  bool reading_ = false;
  bool ended_ = false;
  std::map<uint32_t, std::deque<RelayFrame>> stash_;
};

// Service frames (the main port's framing) over one relay channel:
// u32 body length, u8 kind, u8 0, u16 version 1, u32 id, u32 sequence, body.
struct ServiceFrame {
  uint8_t kind = 0;
  uint16_t version = 0;
  uint32_t id = 0, sequence = 0;
  std::vector<uint8_t> body;
  std::string text() const { return {body.begin(), body.end()}; }
};
std::vector<uint8_t> encodeServiceFrame(uint8_t kind, uint32_t id, uint32_t sequence, std::string_view body);

class ServiceChannel {
 public:
  ServiceChannel(HeadsetLink& link, uint32_t channel) : link_(link), channel_(channel) {}
  // Opens the channel to destination 2 (the main port) and waits for "opened".
  bool open(Duration timeout = 5s) { return link_.openAndWait(channel_, kDestinationMain, timeout); }
  void send(uint8_t kind, uint32_t id, uint32_t sequence, std::string_view body);
  // The next whole service frame; nullopt on time-out or close.
  std::optional<ServiceFrame> read(Duration timeout);
  // Skips frames until one of `kind` arrives.
  std::optional<ServiceFrame> waitFor(uint8_t kind, Duration timeout);
  uint32_t channel() const { return channel_; }

 private:
  HeadsetLink& link_;
  uint32_t channel_;
  std::string buffer_;
};

}  // namespace ombrel::testing
