#pragma once
// The headset TLS server on the tmux sync port: per connection the TLS
// handshake, the first frame Hello, recognition by token or a pairing request
// by six-digit code that the desktop app decides, Welcome or Bye, and then
// the session: frames from the headset go into the terminal hub, the hub's
// frames go to the headset.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/sync/hub_port.hpp"
#include "terminal/sync/pairing.hpp"
#include "terminal/sync/sync_error.hpp"

namespace ombrel_tmux_sync::server {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxFrameBody = 4u * 1024u * 1024u;
// Until its Hello is accepted a headset may send only frames this small.
inline constexpr std::uint32_t kMaxHelloBody = 64u * 1024u;
// Bodies are read in pieces of this size.
inline constexpr std::size_t kBodyChunk = 64u * 1024u;

struct Server {
  std::shared_ptr<hub::HubPort> hub;
  std::string server_id = "pelk-bridge/0.2.0";
  // Both the TLS handshake and the first frame after it must come within this.
  std::chrono::steady_clock::duration hello_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration pairing_timeout = std::chrono::seconds(300);
  std::shared_ptr<pairing::Pairing> pairing;
  std::shared_ptr<asio::ssl::context> tls;
  std::size_t client_queue = 8192;
  // How long a headset dropped for not keeping up has to take the frames
  // already queued for it before its connection is closed.
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(10);

  static Server make(std::shared_ptr<hub::HubPort> hub, std::shared_ptr<pairing::Pairing> pairing,
                     std::shared_ptr<asio::ssl::context> tls);

  pelk_proto::generated::Welcome welcome(bool paired, std::string token) const;
  static pelk_proto::generated::Bye bye(std::string reason);
};

// "10s", "300s", "1.5s", "250ms".
std::string short_duration(std::chrono::steady_clock::duration d);

// "address:port", "[v6 address]:port": where a connection came from, as a
// waiting headset is listed.
std::string peer_text(const asio::ip::tcp::endpoint& peer);

// Runs one accepted connection to its end and returns why it ended (nothing
// for an orderly end). Nothing is logged. `peer` says where the headset
// connected from (its remote address, or what the caller knows of it).
asio::awaitable<std::optional<SyncError>> serve_connection(Server server, asio::ip::tcp::socket socket,
                                                           asio::ip::tcp::endpoint peer);
asio::awaitable<std::optional<SyncError>> serve_connection(Server server, asio::ip::tcp::socket socket, std::string peer);

// serve_connection with its outcome dropped: what the accept loop starts.
asio::awaitable<void> serve(Server server, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer);
asio::awaitable<void> serve(Server server, asio::ip::tcp::socket socket, std::string peer);

// Reads one frame: header checks (kind, version, length at most `max_body`
// as it is when the header has come) before the body is read, then the frame
// codec. `max_body` must outlive the read. When the body was read whole but
// does not decode, `undecodable` (if given) is set: the stream is still at a
// frame boundary.
template <class Stream>
asio::awaitable<Outcome<pelk_proto::generated::Frame>> read_frame(Stream& stream,
                                                                  const std::uint32_t& max_body = kMaxFrameBody,
                                                                  bool* undecodable = nullptr);

// Encodes the frame (routing ids from its payload) and writes it whole.
template <class Stream>
asio::awaitable<boost::system::error_code> write_frame(Stream& stream, const pelk_proto::generated::Frame& frame);

// Checks a frame header; the error text when it is refused.
std::optional<std::string> check_header(const std::uint8_t* header, std::uint32_t max_body = kMaxFrameBody);

}  // namespace ombrel_tmux_sync::server

#include "terminal/sync/headset_server_io.hpp"
