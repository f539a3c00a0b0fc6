#pragma once
// The whole terminal road as a headset meets it: the real
// ombrel-desktop-service run as a user would, a headset that pairs with the
// link relay, opens destination 1 and speaks TLS with the terminal sync
// inside that relay channel (an OpenSSL client over memory BIOs, fed with the
// channel's bytes), and the sync control socket the desktop app uses.
// Blocking calls with bounded waits; shared by the end-to-end tests and the
// terminal sync benchmark.
#include "tests/support/free_port.hpp"
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "terminal/protocol/frame_codec.hpp"
#include "terminal/protocol/headset_terminal.pb.h"
#include "tests/headset/headset_link.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel::e2e {

namespace fs = std::filesystem;
namespace gen = pelk_proto::generated;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HeadsetLink;
using testing::LinkConfiguration;

// OMBREL_ROAD_SERVICE names another build of the service program, so that a
// benchmark can take turns between two builds.
inline const std::string kServiceProgram = [] {
  const char* other = std::getenv("OMBREL_ROAD_SERVICE");
  return other && *other ? std::string(other) : std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
}();
inline const std::string kTmuxProgram = std::string(OMBREL_BIN_DIR) + "/ombrel-tmux";

// The service needs its ports on the command line (the relay forwards to the
// sync and main ports it is told), so they are chosen here.
using ombrel::testing::freePort;

inline std::string hex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// TLS client over one relay channel. Its records go out as data frames of
// the channel; what the channel brings back is fed to OpenSSL.
class ChannelTls {
 public:
  ChannelTls(HeadsetLink& link, uint32_t channel) : link_(link), channel_(channel) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw std::runtime_error("SSL_CTX_new failed");
    // The sync certificate is self-signed; the caller compares its digest
    // with the one the control socket reports.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    BIO* inner = nullptr;
    if (!ssl_ || BIO_new_bio_pair(&inner, kBioSize, &network_, kBioSize) != 1)
      throw std::runtime_error("TLS set-up failed");
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_connect_state(ssl_);
  }
  ~ChannelTls() {
    if (ssl_) SSL_free(ssl_);
    if (network_) BIO_free(network_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ChannelTls(const ChannelTls&) = delete;
  ChannelTls& operator=(const ChannelTls&) = delete;

  // Completes the handshake; false on close, error or time-out.
  bool handshake(std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int rc = SSL_do_handshake(ssl_);
      flush();
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !feed(deadline)) return false;
    }
  }

  // SHA-256 of the server certificate (lowercase hex), after the handshake.
  std::string peerFingerprint() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    return hex(digest, size);
  }

  void write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written) != 1)
        throw std::runtime_error("TLS write failed");
      done += written;
      flush();
    }
    flush();
  }
  void send(const gen::Frame& frame) { write(pelk_proto::framing::encode_routed_frame(frame)); }

  // The next headset terminal frame; nullopt on time-out, close or a frame
  // that does not decode.
  std::optional<gen::Frame> read(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    if (!fill(pelk_proto::framing::kHeaderSize, deadline)) return std::nullopt;
    auto header = pelk_proto::framing::Header::read(plain_.data());
    const size_t whole = pelk_proto::framing::kHeaderSize + header.length;
    if (header.length > pelk_proto::framing::kMaxBodyLength || !fill(whole, deadline)) return std::nullopt;
    auto decoded = pelk_proto::framing::decode_frame(std::span<const uint8_t>(plain_.data(), whole));
    plain_.erase(plain_.begin(), plain_.begin() + long(whole));
    if (!decoded) return std::nullopt;
    return decoded->frame;
  }

  // True once the TLS stream or the channel has ended within `timeout`.
  bool ended(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (!closed_) {
      if (!fill(plain_.size() + 1, deadline) && !closed_) return false;
      plain_.clear();
    }
    return true;
  }

  bool closed() const { return closed_; }

 private:
  static constexpr size_t kBioSize = 1 << 20;
  static constexpr size_t kChunk = 16 * 1024;

  // Sends whatever OpenSSL wrote for the network.
  void flush() {
    std::vector<char> chunk(kChunk);
    for (;;) {
      int n = BIO_read(network_, chunk.data(), int(chunk.size()));
      if (n <= 0) break;
      link_.data(channel_, std::string_view(chunk.data(), size_t(n)));
    }
  }

  // Gives OpenSSL the next bytes of the channel; false on time-out or close.
  bool feed(Clock::time_point deadline) {
    if (pending_.empty()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto bytes = link_.readChannelData(channel_, left);
      if (!bytes) {
        if (link_.closedByPeer() || Clock::now() < deadline) closed_ = true;
        return false;
      }
      pending_ = std::move(*bytes);
    }
    int n = BIO_write(network_, pending_.data(), int(pending_.size()));
    if (n > 0) pending_.erase(0, size_t(n));
    return true;
  }

  // Decrypts until `count` plaintext bytes are buffered.
  bool fill(size_t count, Clock::time_point deadline) {
    std::vector<uint8_t>& buffer = readBuffer_;
    while (plain_.size() < count) {
      if (closed_) return false;
      size_t got = 0;
      if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) {
        plain_.insert(plain_.end(), buffer.begin(), buffer.begin() + long(got));
        continue;
      }
      int error = SSL_get_error(ssl_, 0);
      flush();
      if (error == SSL_ERROR_WANT_READ) {
        if (!feed(deadline)) return false;
        continue;
      }
      // Close notify, or a broken stream.
      ERR_clear_error();
      closed_ = true;
      return false;
    }
    return true;
  }

  HeadsetLink& link_;
  uint32_t channel_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* network_ = nullptr;
  std::string pending_;
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> readBuffer_ = std::vector<uint8_t>(64 * 1024);  // kept: a fresh one per read cost the timing
  bool closed_ = false;
};

// A blocking client of the sync control socket: one JSON line out, one back.
class ControlClient {
 public:
  explicit ControlClient(const fs::path& path) : socket_(io_) {
    socket_.connect(boost::asio::local::stream_protocol::endpoint(path.string()));
  }
  nlohmann::json ask(const nlohmann::json& request) {
    std::string line = request.dump() + "\n";
    boost::asio::write(socket_, boost::asio::buffer(line));
    size_t n = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), '\n');
    std::string reply = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    return nlohmann::json::parse(reply);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
  std::string buffer_;
};

using ombrel::testing::eventually;

// The text of the rows a Rows frame carries.
inline std::string rowText(const gen::Rows& rows) {
  std::string out;
  for (const auto& row : rows.dirty()) {
    for (const auto& run : row.runs()) out += run.text();
    out += '\n';
  }
  return out;
}

// The service program with defaults, in a private home: its data folder
// (link identity and pairing files), the sync state folder and the tmux
// socket all live in one temporary folder; the ports are chosen free.
class ServiceRun {
 public:
  // `environment`: more variables for the service (a benchmark's stamps file).
  explicit ServiceRun(std::vector<std::string> extra = {}, std::vector<std::pair<std::string, std::string>> environment = {}) {
    std::vector<std::string> arguments = {kServiceProgram,   "--port", std::to_string(mainPort), "--link-port",
                                          std::to_string(linkPort), "--tmux-sync-port", std::to_string(syncPort)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    testing::ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.environment = {{"HOME", home()},
                           {"XDG_DATA_HOME", home() + "/data"},
                           {"XDG_RUNTIME_DIR", home()},
                           {"TMUX_TMPDIR", home()},
                           {"OMBREL_TMUX_STATE", stateDir().string()},
                           {"OMBREL_TMUX_SOCKET", tmuxSocket().string()},
                           // No system bus: nothing of this run reaches the machine's Bluetooth.
                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home() + "/no-bus"}};
    for (auto& [name, value] : environment) options.environment[name] = value;
    options_ = options;
    process_ = std::make_unique<testing::ChildProcess>(std::move(options));
  }

  ~ServiceRun() { stop(); }

  // Stops the service program only (its tmux server lives on, as it does
  // for a user) and starts it again on the same ports and folders.
  void restart() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->waitExit(10s);
    }
    process_ = std::make_unique<testing::ChildProcess>(options_);
  }

  // Stops the service and the tmux server its terminal service started.
  void stop() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->waitExit(10s);
      process_.reset();  // kills it if it still runs
    }
    if (fs::exists(tmuxSocket())) {
      testing::ChildProcess::Options kill;
      kill.arguments = {kTmuxProgram, "-S", tmuxSocket().string(), "kill-server"};
      kill.pipeStdin = false;
      testing::ChildProcess(std::move(kill)).waitExit(10s);
    }
  }

  std::string home() const { return dir_.path(); }
  fs::path stateDir() const { return fs::path(dir_.path()) / "state"; }
  fs::path tmuxSocket() const { return stateDir() / "tmux.sock"; }
  fs::path controlSocket() const { return stateDir() / "tmux-sync.sock"; }
  fs::path linkDirectory() const { return fs::path(dir_.path()) / "data" / "dev.brevant.ombrel" / "link"; }
  testing::ChildProcess& process() { return *process_; }
  std::string log() { return process_ ? process_->stderrText() : std::string(); }

  // Waits for the relay, the main port and the sync control socket.
  bool waitReady(std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    if (!process_->waitForStderr("secure connection relay listening on " + std::to_string(linkPort), left())) return false;
    if (!process_->waitForStderr("listening on port " + std::to_string(mainPort), left())) return false;
    return eventually(
        [&] {
          try {
            ControlClient control(controlSocket());
            return control.ask({{"cmd", "status"}})["ok"] == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        left());
  }

  // Pairs a headset with the link relay the way the desktop app lets one in:
  // a pairing window with a code in the link folder, the code sent by the
  // headset. The configuration the relay answers with.
  std::optional<LinkConfiguration> pairLink(const std::string& code = "135790") {
    std::ofstream(linkDirectory() / "link-pairing.json", std::ios::trunc)
        << nlohmann::json{{"code", code}, {"expires", 4e9}, {"attempts", 0}}.dump();
    HeadsetLink link(linkPort);
    auto reply = link.pair(code, "Quest 3");
    if (!reply || reply->magic != "OMPK") return std::nullopt;
    auto configuration = LinkConfiguration::parse(reply->text);
    if (configuration.fingerprint != link.peerFingerprint()) return std::nullopt;
    return configuration;
  }

  const uint16_t mainPort = freePort();
  const uint16_t linkPort = freePort();
  const uint16_t syncPort = freePort();

 private:
  testing::TempDir dir_;
  testing::ChildProcess::Options options_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// The headset's first frame: its token, or a pairing code and its name.
inline gen::Frame helloFrame(const std::string& token, const std::string& code, const std::string& name = "Quest 3") {
  gen::Frame frame;
  auto* h = frame.mutable_hello();
  h->set_client("ombrel-headset-test");
  h->set_protocol_version(1);
  h->set_token(token);
  h->set_pairing_code(code);
  h->set_device_name(name);
  return frame;
}

// A headset on the link relay with a TLS session to the terminal sync
// through destination 1.
struct SyncHeadset {
  HeadsetLink link;
  uint32_t channel;
  std::unique_ptr<ChannelTls> tls;

  SyncHeadset(const ServiceRun& service, const LinkConfiguration& configuration, uint32_t channel = 1)
      : link(HeadsetLink::Options{.port = service.linkPort, .fingerprint = configuration.fingerprint, .timeout = 10s}),
        channel(channel) {
    if (!link.authenticate(configuration.token)) throw std::runtime_error("the link relay refused the token");
    if (!link.openAndWait(channel, testing::kDestinationSync, 10s))
      throw std::runtime_error("destination 1 did not open");
    tls = std::make_unique<ChannelTls>(link, channel);
    if (!tls->handshake()) throw std::runtime_error("TLS with the terminal sync failed");
  }

  void hello(const std::string& token, const std::string& code, const std::string& name = "Quest 3") {
    tls->send(helloFrame(token, code, name));
  }

  // Reads frames until one satisfies `want`.
  template <class F>
  std::optional<gen::Frame> until(F want, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !tls->closed()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto frame = tls->read(std::min<std::chrono::milliseconds>(left, 1000ms));
      if (frame && want(*frame)) return frame;
    }
    return std::nullopt;
  }

  void type(uint32_t terminal, const std::string& text) {
    gen::Frame frame;
    frame.mutable_input()->set_terminal(terminal);
    frame.mutable_input()->set_text(text);
    tls->send(frame);
  }
  void attach(uint32_t terminal) {
    gen::Frame frame;
    frame.mutable_attach_terminal()->set_terminal(terminal);
    tls->send(frame);
  }
};

}  // namespace ombrel::e2e
