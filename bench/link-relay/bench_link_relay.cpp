// Bytes per second through one link relay channel (headset → relay → local
// echo server → relay → headset) against a plain TLS echo server on the same
// machine, with 8 relay peers connected at once. Prints figures; asserts nothing.
//
//   bench-link-relay [MiB per stream, default 256]
// Each figure is the best of three runs.
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "service/links/link_relay.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/scratch_dir.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace ombrel;
using Clock = std::chrono::steady_clock;

namespace {

// A plain TLS echo server presenting the same identity as the relay.
class TlsEcho {
 public:
  explicit TlsEcho(const links::LinkIdentity& identity) : tls_(ssl::context::tls_server), acceptor_(context_) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    identity.useIn(tls_.native_handle());
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~TlsEcho() {
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    ssl::stream<tcp::socket> stream;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(32768);
    Session(tcp::socket socket, ssl::context& tls) : stream(std::move(socket), tls) {}
    void start() {
      stream.next_layer().set_option(tcp::no_delay(true));
      stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](auto ec) {
        if (!ec) self->read();
      });
    }
    void read() {
      stream.async_read_some(asio::buffer(buffer), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        asio::async_write(self->stream, asio::buffer(self->buffer.data(), n), [self](auto ec, size_t) {
          if (!ec) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept(asio::make_strand(context_), [this](auto ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), tls_)->start();
      accept();
    });
  }
  asio::io_context context_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// One streaming client: writes `total` bytes and reads them back, both
// directions in flight at once. With `relay`, it first sends the token and
// opens channel 1 to destination 2, and the bytes travel in data frames.
class Streamer {
 public:
  Streamer(asio::io_context& context, ssl::context& tls, uint16_t port, size_t total, const std::vector<uint8_t>* token)
      : stream_(context, tls), total_(total), token_(token) {
    stream_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    stream_.next_layer().set_option(tcp::no_delay(true));
    stream_.handshake(ssl::stream_base::client);
    if (token_) {
      std::vector<uint8_t> hello(token_->begin(), token_->end());
      hello.push_back(1);
      appendU32(hello, 1);
      appendU32(hello, 1);
      hello.push_back(2);
      asio::write(stream_, asio::buffer(hello));
      // "OML1" then the opened frame.
      std::vector<uint8_t> reply(4 + 9);
      asio::read(stream_, asio::buffer(reply));
    }
    chunk_.assign(token_ ? 32768 : 32768, 'x');
    if (token_) {
      std::vector<uint8_t> frame{2};
      appendU32(frame, 1);
      appendU32(frame, uint32_t(chunk_.size()));
      frame.insert(frame.end(), chunk_.begin(), chunk_.end());
      chunk_ = std::move(frame);
    }
    payloadPerChunk_ = token_ ? chunk_.size() - 9 : chunk_.size();
  }

  void start() {
    write();
    read();
  }
  bool done() const { return received_ >= total_; }

 private:
  void write() {
    if (sent_ >= total_) return;
    asio::async_write(stream_, asio::buffer(chunk_), [this](auto ec, size_t) {
      if (ec) return;
      sent_ += payloadPerChunk_;
      write();
    });
  }
  void read() {
    stream_.async_read_some(asio::buffer(buffer_), [this](auto ec, size_t n) {
      if (ec) return;
      if (token_) {
        parse(n);
      } else {
        received_ += n;
      }
      if (!done()) read();
    });
  }
  // Counts payload bytes of relay frames.
  void parse(size_t n) {
    pending_.insert(pending_.end(), buffer_.begin(), buffer_.begin() + n);
    size_t at = 0;
    while (pending_.size() - at >= 9) {
      uint32_t length = uint32_t(pending_[at + 5]) | uint32_t(pending_[at + 6]) << 8 | uint32_t(pending_[at + 7]) << 16 |
                        uint32_t(pending_[at + 8]) << 24;
      if (pending_.size() - at < 9 + length) break;
      if (pending_[at] == 2) received_ += length;
      at += 9 + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + at);
  }

  ssl::stream<tcp::socket> stream_;
  size_t total_;
  const std::vector<uint8_t>* token_;
  std::vector<uint8_t> chunk_;
  size_t payloadPerChunk_ = 0;
  size_t sent_ = 0, received_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
  std::vector<uint8_t> pending_;
};

// Runs `streams` clients at once; returns bytes per second over all of them.
double measureOnce(uint16_t port, size_t streams, size_t bytes, const std::vector<uint8_t>* token) {
  asio::io_context context;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  std::vector<std::unique_ptr<Streamer>> clients;
  for (size_t i = 0; i < streams; ++i) clients.push_back(std::make_unique<Streamer>(context, tls, port, bytes, token));
  auto started = Clock::now();
  for (auto& c : clients) c->start();
  context.run();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return double(bytes) * double(streams) / seconds;
}

// The best of three runs: the machine may be busy with other work.
double measure(uint16_t port, size_t streams, size_t bytes, const std::vector<uint8_t>* token) {
  double best = 0;
  for (int run = 0; run < 3; ++run) best = std::max(best, measureOnce(port, streams, bytes, token));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t bytes = mib << 20;
  testing::ScratchDir dir;
  ::setenv("OMBREL_LINK_CERT_HOST", "bench.local", 1);
  testing::LocalServer echo(testing::LocalServer::Mode::echo, {}, 0, 4);

  links::LinkRelay::Options options;
  options.port = 0;
  options.directory = dir.path();
  options.destinations = {{2, echo.port()}};
  options.advertise = false;
  auto relay = links::LinkRelay::create(options);
  relay->start();
  while (!relay->listening()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  TlsEcho plain(relay->identity());
  const auto& token = relay->identity().token;

  // Seven idle peers, so the relay carries 8 at once.
  std::vector<std::unique_ptr<testing::HeadsetLink>> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(std::make_unique<testing::HeadsetLink>(relay->port(), relay->identity().fingerprint));
    idle.back()->authenticate(token);
  }
  double plainOne = measure(plain.port(), 1, bytes, nullptr);
  double relayOne = measure(relay->port(), 1, bytes, &token);
  std::printf("one stream, %zu MiB each way, 7 more peers connected\n", mib);
  std::printf("  plain TLS echo : %8.1f MiB/s\n", plainOne / (1 << 20));
  std::printf("  relay channel  : %8.1f MiB/s\n", relayOne / (1 << 20));
  std::printf("  ratio          : %8.2f (target at least 0.50)\n", relayOne / plainOne);

  idle.clear();
  while (relay->peerCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  size_t each = std::max<size_t>(bytes / 8, 1 << 20);
  double plainEight = measure(plain.port(), 8, each, nullptr);
  double relayEight = measure(relay->port(), 8, each, &token);
  std::printf("8 peers streaming at once, %zu MiB each way per peer\n", each >> 20);
  std::printf("  plain TLS echo : %8.1f MiB/s\n", plainEight / (1 << 20));
  std::printf("  relay channels : %8.1f MiB/s\n", relayEight / (1 << 20));
  std::printf("  ratio          : %8.2f\n", relayEight / plainEight);
  relay->stop();
  return 0;
}
