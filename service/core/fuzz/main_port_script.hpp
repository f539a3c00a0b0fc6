#pragma once
// The main port as the fuzz targets of its readers speak to it: a main server
// of this process with the real dispatcher and hubs (their files in a private
// folder, nothing reaching the network, no X display, no session bus), and a
// script of frames that three peers send it: the desktop app ("a", its hello
// says "ombrel-mac-app"), a paired headset that came through the link relay
// ("h") and any local program ("l"). Each peer starts with its hello.
//
// A script is one line per frame: the peer's letter, the kind as a decimal
// number, a blank, the id as a decimal number, a blank, then the body up to
// the end of the line ("a18 7 {...}"). A body starting with "x:" is written
// in hexadecimal. In a body,
//   @SHA256@    becomes the SHA-256 of the bodies of that peer's frames of
//               kind 19 (pack chunks) with the same id in the script;
//   @TRANSFER@  becomes the id of the last pack the peer was sent.
// A line "<peer>w<kind>" makes the peer wait (a quarter of a second at most)
// for a frame of that kind from the service. A target may take only some
// kinds; lines of others are skipped.
//
// Once the script is played, every peer says hello again and waits for the
// welcome to it: everything it sent before has then been handled, since a
// client's frames are handled in order. A welcome that does not come within
// 20 s is a hang of the service.
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "service/core/dispatch.hpp"
#include "service/core/frame.hpp"
#include "service/core/server.hpp"
#include "service/links/relay_ports.hpp"
#include "tests/support/fuzz_scratch.hpp"
#include "tests/support/hex_text.hpp"

namespace ombrel::service::fuzzing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One peer's connection, read on a thread of its own so that the service
// never waits for the peer to read while the peer writes.
class ScriptPeer {
 public:
  ScriptPeer(uint16_t port, bool relayed) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) std::abort();  // the server of this process always accepts
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    if (relayed) {
      relayPort_ = socket_.local_endpoint().port();
      links::RelayPorts::shared().insert(relayPort_);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~ScriptPeer() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
    socket_.close(ec);
    if (relayPort_) links::RelayPorts::shared().remove(relayPort_);
  }

  // False once the service has closed the connection.
  bool send(uint8_t kind, uint32_t id, const Bytes& body) {
    Bytes bytes = encodeFrame(Kind::hello, id, ++sequence_, body);
    bytes[4] = kind;
    if (kind == rawValue(Kind::hello)) ++hellos_;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Waits for a frame of `kind` that came after the last wait for it; false
  // when none comes in time or the connection ends.
  bool waitFor(uint8_t kind, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    auto& seen = consumed_[kind];
    changed_.wait_for(guard, limit, [&] { return counts_[kind] > seen || closed_; });
    if (counts_[kind] <= seen) return false;
    ++seen;
    return true;
  }

  // Says hello and waits for every welcome owed, the last one included.
  void sync(std::chrono::milliseconds limit) {
    if (!send(rawValue(Kind::hello), 0, toBytes("{}"))) return;
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [&] { return counts_[rawValue(Kind::welcome)] >= hellos_ || closed_; }))
      std::abort();  // the service stopped handling this client's frames
  }

  std::optional<uint32_t> lastId(uint8_t kind) {
    std::lock_guard guard(lock_);
    auto found = lastIds_.find(kind);
    if (found == lastIds_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void read() {
    FrameReader reader;
    std::array<uint8_t, 65536> buffer;
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reader.append(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      try {
        while (auto frame = reader.next()) {
          std::lock_guard guard(lock_);
          ++counts_[frame->kind];
          lastIds_[frame->kind] = frame->id;
          changed_.notify_all();
        }
      } catch (const WireError&) {
        std::abort();  // the service writes only whole, well-formed frames
      }
    }
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  uint16_t relayPort_ = 0;
  uint32_t sequence_ = 0;
  uint64_t hellos_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint8_t, uint64_t> counts_, consumed_;
  std::map<uint8_t, uint32_t> lastIds_;
  bool closed_ = false;
};

struct ScriptLine {
  char peer = 'l';
  bool wait = false;
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string body;
};

inline std::optional<uint32_t> decimal(std::string_view text, uint64_t limit) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The lines of a script; malformed lines are skipped.
inline std::vector<ScriptLine> readScript(std::string_view text) {
  std::vector<ScriptLine> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() < 2 || (line[0] != 'a' && line[0] != 'h' && line[0] != 'l')) continue;
    ScriptLine out;
    out.peer = line[0];
    if (line[1] == 'w') {
      auto kind = decimal(line.substr(2), 255);
      if (!kind) continue;
      out.wait = true;
      out.kind = static_cast<uint8_t>(*kind);
      lines.push_back(std::move(out));
      continue;
    }
    size_t blank = line.find(' ', 1);
    if (blank == std::string_view::npos) continue;
    auto kind = decimal(line.substr(1, blank - 1), 255);
    size_t second = line.find(' ', blank + 1);
    auto id = decimal(line.substr(blank + 1, second == std::string_view::npos ? std::string_view::npos : second - blank - 1),
                      UINT32_MAX);
    if (!kind || !id) continue;
    out.kind = static_cast<uint8_t>(*kind);
    out.id = *id;
    std::string_view body = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    out.body = body.starts_with("x:") ? ombrel::testing::fromHex(body.substr(2)) : std::string(body);
    lines.push_back(std::move(out));
  }
  return lines;
}

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

inline void replaceAll(std::string& text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The server of this process, made at the first input.
class MainPortScript {
 public:
  // `before`: runs once the environment is set and before the server starts.
  explicit MainPortScript(std::function<void(const std::filesystem::path& folder)> before = {}) {
        folder_ = ombrel::testing::fuzzScratchFolder();
    std::filesystem::create_directories(folder_ / "extensions");
    std::filesystem::create_directories(folder_ / "model-hub");
    std::filesystem::create_directories(folder_ / "runtime");
    ::setenv("OMBREL_SETTINGS_FILE", (folder_ / "quest-settings.json").c_str(), 1);
    ::setenv("OMBREL_EXTENSIONS_DIRECTORY", (folder_ / "extensions").c_str(), 1);
    ::setenv("OMBREL_SPEECH_CONFIG_FILE", (folder_ / "speech-config.json").c_str(), 1);
    // Model downloads come from an empty local hub and fail there.
    ::setenv("OMBREL_SPEECH_MODEL_HUB", (folder_ / "model-hub").c_str(), 1);
    ::setenv("OMBREL_PACK_RESULT_TIMEOUT", "2", 1);
    ::setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    if (before) before(folder_);
    installFrameDispatch();
    // Display port 0: the display client of a headset never connects.
    server_ = std::make_shared<Server>(0, TerminalEndpoint{(folder_ / "no-terminal.sock").string()}, "en-US",
                                       folder_ / "link", 0);
    server_->start();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_->port() == 0) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::filesystem::path& folder() const { return folder_; }

  // Plays one input; lines of kinds `allowed` does not take are skipped.
  void play(std::string_view input, const std::function<bool(uint8_t kind)>& allowed = {}) {
    auto lines = readScript(input);
    std::map<std::pair<char, uint32_t>, std::string> chunks;
    for (const auto& line : lines)
      if (!line.wait && line.kind == rawValue(Kind::packChunk)) chunks[{line.peer, line.id}] += line.body;

    std::map<char, std::unique_ptr<ScriptPeer>> peers;
    peers['a'] = std::make_unique<ScriptPeer>(server_->port(), false);
    peers['h'] = std::make_unique<ScriptPeer>(server_->port(), true);
    peers['l'] = std::make_unique<ScriptPeer>(server_->port(), false);
    std::set<char> open = {'a', 'h', 'l'};
    auto hello = [&](char peer, const nlohmann::json& body) {
      if (!peers[peer]->send(rawValue(Kind::hello), 0, jsonBody(body))) open.erase(peer);
    };
    hello('a', {{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
    hello('h', {{"protocol", 1}, {"desktop_settings", true}});
    hello('l', {{"protocol", 1}});
    // The roles are taken before the script's frames: the app is an observer
    // of the hubs once its welcome came.
    for (char peer : {'a', 'h', 'l'})
      if (open.count(peer) && !peers[peer]->waitFor(rawValue(Kind::welcome), 20s)) open.erase(peer);

    for (auto& line : lines) {
      if (!open.count(line.peer)) continue;
      auto& peer = *peers[line.peer];
      if (line.wait) {
        peer.waitFor(line.kind, 250ms);
        continue;
      }
      if (allowed && line.kind != rawValue(Kind::hello) && !allowed(line.kind)) continue;
      if (line.body.find('@') != std::string::npos) {
        auto sum = chunks.find({line.peer, line.id});
        replaceAll(line.body, "@SHA256@", sha256Hex(sum == chunks.end() ? std::string() : sum->second));
        auto transfer = peer.lastId(rawValue(Kind::packBegin));
        replaceAll(line.body, "@TRANSFER@", std::to_string(transfer.value_or(0)));
      }
      if (!peer.send(line.kind, line.id, toBytes(line.body))) open.erase(line.peer);
    }
    for (char peer : {'a', 'h', 'l'})
      if (open.count(peer)) peers[peer]->sync(20s);
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<Server> server_;
};

}  // namespace ombrel::service::fuzzing
