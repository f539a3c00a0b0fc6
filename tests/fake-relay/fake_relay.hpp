#pragma once
// The relay service as tests need it: accepts secure websockets on
// "/connect/v1/<path>", records each upgrade with its headers, can refuse
// upgrades, and hands every accepted "mac" websocket to the test as a MacEnd.
// Its certificate comes from a CA made for this instance (caFile()).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrel::testing {

using namespace std::chrono_literals;

struct RelayMessage {
  bool text = false;
  std::string data;
};

// The relay's side of one websocket from the Mac. Thread-safe.
class MacEnd {
 public:
  struct Impl;
  explicit MacEnd(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);
  // The next message from the Mac (not while tapped); nullopt on time-out or close.
  std::optional<RelayMessage> read(std::chrono::milliseconds timeout = 5000ms);
  // The close code the Mac sent once the websocket ended; nullopt on time-out.
  // 0 when the websocket ended without a close frame.
  std::optional<int> closeCode(std::chrono::milliseconds timeout = 5000ms);
  // Opens a plain TCP port on 127.0.0.1 standing for the headset: the first
  // connection accepted there is bridged, its bytes going to the Mac as binary
  // messages and the Mac's binary messages coming back as bytes. With
  // `ready`, {"type":"ready"} is sent to the Mac once that connection arrives.
  uint16_t tap(bool ready);
  // Websocket pings received from the Mac so far.
  size_t pings() const;
  // Binary message sizes sent by the Mac so far.
  std::vector<size_t> binarySizes() const;
 private:
  std::shared_ptr<Impl> impl_;
};

class FakeRelay {
 public:
  struct Upgrade {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::chrono::steady_clock::time_point at;
    bool refused = false;
  };
  // Makes the CA and the server certificate (for 127.0.0.1) in `directory`.
  explicit FakeRelay(const std::filesystem::path& directory);
  ~FakeRelay();
  uint16_t port() const { return port_; }
  std::filesystem::path caFile() const { return caFile_; }
  // Answer upgrades with 403.
  void refuse(bool on);
  std::vector<Upgrade> upgrades() const;
  // Waits for the next accepted Mac websocket whose path is `path` ("room" or
  // "pair"); nullopt on time-out.
  std::optional<MacEnd> waitMac(const std::string& path, std::chrono::milliseconds timeout = 10000ms);
  struct Shared;
 private:
  void acceptNext();
  std::filesystem::path caFile_;
  boost::asio::io_context context_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace ombrel::testing
