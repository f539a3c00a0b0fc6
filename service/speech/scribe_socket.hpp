#pragma once
// The websocket of one realtime speech-to-text session: wss (TLS with the
// system's trust store and the host name checked), or plain ws to 127.0.0.1.
// All operations run on the executor it was made with; one read and one write
// may be outstanding at a time.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.hpp"

namespace ombrel::speech {

// Where a session is opened: scheme, host, port and the target with its query.
struct SessionUrl {
  bool secure = true;
  std::string host;
  std::string port;
  std::string target;
  std::string text() const;
};

class ScribeSocket {
 public:
  virtual ~ScribeSocket() = default;
  static std::unique_ptr<ScribeSocket> make(platform::SerialQueue queue, bool secure);

  // Connects and upgrades with the header "xi-api-key"; 5 s at most. Throws
  // boost::system::system_error.
  virtual boost::asio::awaitable<void> open(const SessionUrl& url, const std::string& key) = 0;
  // The next text or binary message. Throws boost::system::system_error.
  virtual boost::asio::awaitable<std::string> read() = 0;
  virtual boost::asio::awaitable<void> write(std::string text) = 0;
  // The closing handshake with `code` and no reason.
  virtual boost::asio::awaitable<void> close(uint16_t code) = 0;
  // Drops the connection at once (a connection being opened fails).
  virtual void abort() = 0;

  // The upgrade answer's HTTP status when one came and was not 101.
  virtual std::optional<int> refusedStatus() const = 0;
  // The peer's close code and reason when it sent a close frame.
  virtual std::optional<std::pair<uint16_t, std::string>> peerClose() const = 0;
};

}  // namespace ombrel::speech
