#pragma once
// In-process main server with the real dispatcher and hubs, and blocking test
// peers that speak service frames. A peer can be marked as coming through the
// link relay (the headset role). Tests that use it link ombrel_service_core.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "service/core/dispatch.hpp"
#include "service/core/frame.hpp"
#include "service/core/hubs/pack_hub.hpp"
#include "service/core/server.hpp"
#include "service/core/hubs/settings_hub.hpp"
#include "tests/support/free_port.hpp"
#include "service/links/relay_ports.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::service::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Peer {
 public:
  explicit Peer(uint16_t port, bool headset = false) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    if (headset) {
      relayPort_ = socket_.local_endpoint().port();
      links::RelayPorts::shared().insert(relayPort_);
    }
  }
  // The next connection of `acceptor`, as the peer's side of it.
  static std::unique_ptr<Peer> accepted(asio::ip::tcp::acceptor& acceptor) {
    std::unique_ptr<Peer> peer(new Peer());
    acceptor.accept(peer->socket_);
    return peer;
  }
  ~Peer() {
    if (relayPort_) links::RelayPorts::shared().remove(relayPort_);
  }

  void send(Kind kind, uint32_t id, const Bytes& body = {}) { sendRaw(static_cast<uint8_t>(kind), id, body); }
  void send(Kind kind, uint32_t id, const nlohmann::json& body) { send(kind, id, jsonBody(body)); }
  void send(Kind kind, uint32_t id, const char* text) { send(kind, id, toBytes(text)); }
  void sendRaw(uint8_t kind, uint32_t id, const Bytes& body) {
    Bytes bytes = encodeFrame(Kind::hello, id, ++sequence_, body);
    bytes[4] = kind;
    asio::write(socket_, asio::buffer(bytes));
  }
  void hello(const nlohmann::json& body) { send(Kind::hello, 0, body); }
  // Bytes as they are (a frame cut short, say).
  void sendBytes(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // The next frame within the time given.
  std::optional<Frame> next(std::chrono::milliseconds timeout = ombrel::testing::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto frame = reader_.next()) return frame;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      uint8_t buffer[65536];
      ssize_t n = ::read(socket_.native_handle(), buffer, sizeof(buffer));
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }
  // Skips frames of other kinds.
  std::optional<Frame> nextOf(Kind kind, std::chrono::milliseconds timeout = ombrel::testing::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = next(left);
      if (!frame) return std::nullopt;
      if (frame->kind == rawValue(kind)) return frame;
    }
  }
  // True when no frame arrives within the time given.
  bool quiet(std::chrono::milliseconds time = 300ms) { return !next(time).has_value(); }
  bool closed() const { return closed_; }
  void close() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  Peer() : socket_(io_) {}
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  FrameReader reader_;
  uint32_t sequence_ = 0;
  uint16_t relayPort_ = 0;
  bool closed_ = false;
};

inline nlohmann::json json(const Frame& frame) { return nlohmann::json::parse(frame.body.begin(), frame.body.end()); }
inline std::string text(const Frame& frame) { return std::string(frame.body.begin(), frame.body.end()); }

// A fresh main server of this process, with the hubs' files in a private folder.
class HubServer : public ::testing::Test {
 protected:
  void SetUp() override {
    settingsFile = dir.path() + "/support/quest-settings.json";
    setenv("OMBREL_SETTINGS_FILE", settingsFile.c_str(), 1);
    setenv("OMBREL_EXTENSIONS_DIRECTORY", (dir.path() + "/extensions").c_str(), 1);
    // The hubs are the process's own: each test starts with fresh ones, as a
    // new service process would.
    SettingsHub::renewShared();
    PackHub::renewShared();
    installFrameDispatch();
    server = std::make_shared<Server>(0, TerminalEndpoint{dir.path() + "/no-terminal.sock"}, "en-US",
                                      dir.path() + "/link", displayPort);
    server->start();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return server->port() != 0; }));
  }

  uint16_t displayPort = ombrel::testing::freePort();

  std::unique_ptr<Peer> connect(bool headset = false) { return std::make_unique<Peer>(server->port(), headset); }

  // The desktop app, past its hello greetings.
  std::unique_ptr<Peer> app(bool desktopSettings = true) {
    auto peer = connect();
    peer->hello({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", desktopSettings}});
    EXPECT_TRUE(peer->nextOf(Kind::castEvent));
    return peer;
  }
  // A relayed headset that has said hello (and, when asked, reported settings).
  std::unique_ptr<Peer> headset(bool desktopSettings = false) {
    auto peer = connect(true);
    peer->hello({{"desktop_settings", desktopSettings}});
    EXPECT_TRUE(peer->nextOf(Kind::welcome));
    if (desktopSettings) {
      EXPECT_TRUE(peer->nextOf(Kind::desktopSettingsAvailability));
    }
    return peer;
  }

  ombrel::testing::TempDir dir;
  std::string settingsFile;
  std::shared_ptr<Server> server;
};

}  // namespace ombrel::service::testing
