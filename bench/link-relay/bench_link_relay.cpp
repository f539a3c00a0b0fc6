// Bytes per second through link relay channels (headset → relay → local echo
// server → relay → headset), beside a plain TLS echo server measured in the
// same run with the same client, for 1 and 4 streams; and the relay's CPU.
// Prints figures; asserts nothing.
//
//   bench-link-relay [MiB per stream, default 256]
//
// The client keeps at most 1 MiB in flight per stream (the relay closes a
// headset whose unsent bytes pass 2 MiB), and a figure counts only streams
// that brought every byte back; a stream cut short is printed as a failure.
// Each figure is the best of three runs.
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/tls_server.hpp"
#include "service/links/link_relay.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/scratch_dir.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace ombrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWindow = 1 << 20;  // bytes in flight per stream
constexpr size_t kChunk = 32768;     // payload per write (the relay's largest frame)

// A plain TLS echo server presenting the same identity and settings as the relay.
class TlsEcho {
 public:
  explicit TlsEcho(const links::LinkIdentity& identity) : tls_(ssl::context::tls_server), acceptor_(context_) {
    configureTlsServer(tls_.native_handle());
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
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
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

// One streaming client: writes `total` bytes and reads them back, at most
// kWindow bytes ahead. With a token, it first authenticates and opens channel
// 1 to destination 2, and the bytes travel in data frames.
class Streamer {
 public:
  Streamer(asio::io_context& context, ssl::context& tls, uint16_t port, size_t total, const std::vector<uint8_t>* token)
      : stream_(context, tls), total_(total), relayed_(token != nullptr) {
    stream_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    stream_.next_layer().set_option(tcp::no_delay(true));
    stream_.handshake(ssl::stream_base::client);
    std::vector<uint8_t> payload(kChunk, 'x');
    if (relayed_) {
      std::vector<uint8_t> hello(token->begin(), token->end());
      hello.push_back(1);
      appendU32(hello, 1);
      appendU32(hello, 1);
      hello.push_back(2);
      asio::write(stream_, asio::buffer(hello));
      // "OML1" then the opened frame.
      std::vector<uint8_t> reply(4 + 9);
      asio::read(stream_, asio::buffer(reply));
      chunk_.push_back(2);
      appendU32(chunk_, 1);
      appendU32(chunk_, uint32_t(payload.size()));
    }
    chunk_.insert(chunk_.end(), payload.begin(), payload.end());
  }

  void start() {
    write();
    read();
  }
  bool complete() const { return received_ >= total_; }
  size_t received() const { return received_; }

 private:
  void write() {
    if (writing_ || sent_ >= total_ || sent_ - received_ + kChunk > kWindow) return;
    writing_ = true;
    asio::async_write(stream_, asio::buffer(chunk_), [this](auto ec, size_t) {
      writing_ = false;
      if (ec) return;
      sent_ += kChunk;
      write();
    });
  }
  void read() {
    stream_.async_read_some(asio::buffer(buffer_), [this](auto ec, size_t n) {
      if (relayed_) {
        parse(n);
      } else {
        received_ += n;
      }
      if (ec || stopped_) return;  // cut short: the stream is not complete
      if (complete()) {
        boost::system::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      write();
      read();
    });
  }
  // Counts payload bytes of relay data frames; anything else on the channel
  // (its close) ends the stream.
  void parse(size_t n) {
    pending_.insert(pending_.end(), buffer_.begin(), buffer_.begin() + n);
    size_t at = 0;
    while (pending_.size() - at >= 9) {
      uint32_t length = uint32_t(pending_[at + 5]) | uint32_t(pending_[at + 6]) << 8 | uint32_t(pending_[at + 7]) << 16 |
                        uint32_t(pending_[at + 8]) << 24;
      if (pending_.size() - at < 9 + length) break;
      if (pending_[at] == 2) received_ += length;
      else if (pending_[at] == 3) stopped_ = true;
      at += 9 + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + at);
  }

  ssl::stream<tcp::socket> stream_;
  size_t total_;
  bool relayed_;
  std::vector<uint8_t> chunk_;
  bool writing_ = false, stopped_ = false;
  size_t sent_ = 0, received_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
  std::vector<uint8_t> pending_;
};

// CPU seconds so far of this process's threads whose name begins with `prefix`.
double threadCpu(const std::string& prefix) {
  double ticks = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double bytesPerSecond = 0;  // completed streams only
  size_t failed = 0;
  double relayCpuPerSecond = 0;  // cores used by the relay's threads
};

Run measureOnce(uint16_t port, size_t streams, size_t bytes, const std::vector<uint8_t>* token) {
  asio::io_context context;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  std::vector<std::unique_ptr<Streamer>> clients;
  for (size_t i = 0; i < streams; ++i) clients.push_back(std::make_unique<Streamer>(context, tls, port, bytes, token));
  double cpuBefore = threadCpu("ombrel.link");
  auto started = Clock::now();
  for (auto& c : clients) c->start();
  context.run();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = threadCpu("ombrel.link") - cpuBefore;
  Run run;
  size_t completed = 0;
  for (auto& c : clients) {
    if (c->complete()) {
      ++completed;
    } else {
      ++run.failed;
      std::printf("  FAILED: a stream ended after %zu of %zu bytes\n", c->received(), bytes);
    }
  }
  run.bytesPerSecond = double(bytes) * double(completed) / seconds;
  run.relayCpuPerSecond = cpu / seconds;
  return run;
}

// The best of three runs: the machine may be busy with other work.
Run measure(uint16_t port, size_t streams, size_t bytes, const std::vector<uint8_t>* token) {
  Run best;
  size_t failed = 0;
  for (int i = 0; i < 3; ++i) {
    auto run = measureOnce(port, streams, bytes, token);
    failed += run.failed;
    if (run.bytesPerSecond > best.bytesPerSecond) best = run;
  }
  best.failed = failed;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t bytes = (mib << 20) / kChunk * kChunk;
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

  std::printf("%zu MiB each way per stream, at most %zu KiB in flight per stream; best of 3\n", mib, kWindow >> 10);
  std::printf("%-8s %14s %14s %7s %8s %18s\n", "streams", "plain MiB/s", "relay MiB/s", "ratio", "target", "relay cores/100MiB/s");
  for (size_t streams : {size_t(1), size_t(4)}) {
    size_t each = streams == 1 ? bytes : std::max<size_t>(bytes / streams / kChunk * kChunk, kChunk * 32);
    auto floor = measure(plain.port(), streams, each, nullptr);
    auto relayed = measure(relay->port(), streams, each, &token);
    double plainMiB = floor.bytesPerSecond / (1 << 20), relayMiB = relayed.bytesPerSecond / (1 << 20);
    double perHundred = relayMiB > 0 ? relayed.relayCpuPerSecond / (relayMiB / 100) : 0;
    std::printf("%-8zu %14.1f %14.1f %7.2f %8s %18.2f\n", streams, plainMiB, relayMiB, plainMiB > 0 ? relayMiB / plainMiB : 0,
                streams == 1 ? ">=0.70" : ">=0.50", perHundred);
    if (floor.failed || relayed.failed)
      std::printf("  %zu plain and %zu relayed streams did not complete (not counted)\n", floor.failed, relayed.failed);
  }
  std::printf("relay CPU counts its connection threads; target at most 1 core per 100 MiB/s\n");
  relay->stop();
  return 0;
}
