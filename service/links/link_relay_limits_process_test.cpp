// The link relay of the real service program against hostile link peers on
// the link port: peers that never read, bursts of connections, token holders
// that stall in a frame.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <thread>

#include "service/links/link_service_test_support.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_usage.hpp"

using namespace ombrel::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Another address of the loopback range: a machine other than the headset's.
const std::string kOtherMachine = "127.0.0.2";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The service's resident memory once it stops changing by more than 1 %.
long settledResidentKiB(pid_t pid) {
  long last = residentKiB(pid), settled = last;
  eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        long now = residentKiB(pid);
        bool still = std::labs(now - last) * 100 <= last;
        last = now;
        settled = now;
        return still;
      },
      20000ms);
  return settled;
}

// Eight link peers that never read, each with 32 channels that flood both
// ways (the destination floods toward the headset and never reads what the
// headset floods toward it), hold the relay's bound of bytes and no more;
// once they go, the service's memory comes back to its idle figure.
TEST(RelayLimits, PeersThatNeverReadHoldBoundedMemoryThatIsGivenBackWhenTheyGo) {
  LinkService service;
  LocalServer flood(LocalServer::Mode::flood, {}, 0, 2);
  auto configuration = service.linkInfo();
  // The relay alone, so that nothing else of the service moves its memory meanwhile.
  auto options = service.options({"--link-only", "--tmux-sync-port", std::to_string(flood.port())});
  // The service's size is its own, without AddressSanitizer's quarantine.
  options.environment["ASAN_OPTIONS"] = asanOptionsWithoutQuarantine();
  ChildProcess process(options);
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  const pid_t pid = process.pid();
  {
    // Served once, so that the relay's loops run when the idle figure is taken.
    HeadsetLink link(service.linkPort, configuration.fingerprint);
    ASSERT_TRUE(link.authenticate(configuration.token));
    ASSERT_TRUE(link.openAndWait(1, kDestinationSync));
    ASSERT_TRUE(link.readChannelData(1, 5s));
  }
  const long idle = settledResidentKiB(pid);

  std::atomic<bool> attacking{true};
  std::atomic<int> connections{0};
  std::vector<std::thread> peers;
  for (int p = 0; p < 8; ++p) {
    peers.emplace_back([&] {
      const std::string chunk(32768, 'h');
      // A peer the relay closes comes back at once, while the attack lasts.
      while (attacking) {
        try {
          HeadsetLink link(HeadsetLink::Options{.port = service.linkPort,
                                                .fingerprint = configuration.fingerprint,
                                                .timeout = 2s,
                                                .receiveBuffer = 16384});
          if (!link.authenticate(configuration.token)) continue;
          ++connections;
          for (uint32_t channel = 1; channel <= 32; ++channel) link.open(channel, kDestinationSync);
          for (uint32_t channel = 1; attacking; channel = channel % 32 + 1) link.data(channel, chunk);
        } catch (const HeadsetError&) {
        }
      }
    });
  }
  long peak = idle;
  for (auto until = Clock::now() + 8s; Clock::now() < until; std::this_thread::sleep_for(100ms))
    peak = std::max(peak, residentKiB(pid));
  attacking = false;
  for (auto& peer : peers) peer.join();
  std::printf("service memory: idle %.1f MiB, %.1f MiB at most during %d flooding connections\n", idle / 1024.0,
              peak / 1024.0, connections.load());
  EXPECT_GE(connections.load(), 8);
  // The relay holds at most 16 MiB of bytes for all peers together; with
  // what its buffers and the allocator keep around them, far below what
  // eight peers of 2 MiB each way and their 256 upstreams could make it hold.
  EXPECT_LT(peak - idle, 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
  long after = 0;
  EXPECT_TRUE(eventually(
      [&] {
        after = residentKiB(pid);
        return after * 10 <= idle * 11;
      },
      30000ms))
      << "idle " << idle << " KiB, after the peers left " << after << " KiB";
  std::printf("service memory after the peers left: %.1f MiB\n", after / 1024.0);
  // The relay still serves.
  HeadsetLink link(service.linkPort, configuration.fingerprint);
  ASSERT_TRUE(link.authenticate(configuration.token));
  ASSERT_TRUE(link.openAndWait(1, kDestinationSync));
}

// Connections from another machine that keep coming for as long as the
// burst lasts: `count` at once, half of them sending the link token after TLS
// and then nothing, half finishing TLS and then nothing; each one the relay
// closes is opened again.
class Burst {
 public:
  Burst(uint16_t port, std::vector<uint8_t> token, int count) : port_(port), token_(std::move(token)), tls_(ssl::context::tls_client) {
    tls_.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < count; ++i) asio::post(context_, [this, i] { start(i % 2 == 0); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Burst() { stop(); }
  void stop() {
    stopping_ = true;
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  // Connections open now, and how many reached the relay's acknowledgement.
  int open() const { return open_.load(); }
  int acknowledged() const { return acknowledged_.load(); }
  int started() const { return started_.load(); }

 private:
  struct Connection {
    explicit Connection(asio::io_context& context, ssl::context& tls) : stream(context, tls) {}
    ssl::stream<tcp::socket> stream;
    std::array<uint8_t, 4096> buffer{};
  };

  void start(bool withToken) {
    if (stopping_) return;
    ++started_;
    auto connection = std::make_shared<Connection>(context_, tls_);
    auto& socket = connection->stream.next_layer();
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(kOtherMachine), 0), ec);
    if (ec) return;
    ++open_;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), [this, connection, withToken](auto ec) {
      if (ec) return ended(withToken);
      connection->stream.async_handshake(ssl::stream_base::client, [this, connection, withToken](auto ec) {
        if (ec) return ended(withToken);
        if (!withToken) return hold(connection, withToken);
        asio::async_write(connection->stream, asio::buffer(token_), [this, connection, withToken](auto ec, size_t) {
          if (ec) return ended(withToken);
          asio::async_read(connection->stream, asio::buffer(connection->buffer.data(), 4), [this, connection, withToken](auto ec, size_t) {
            if (ec) return ended(withToken);
            ++acknowledged_;
            hold(connection, withToken);
          });
        });
      });
    });
  }
  // Reads until the relay closes the connection, then comes again.
  void hold(std::shared_ptr<Connection> connection, bool withToken) {
    connection->stream.async_read_some(asio::buffer(connection->buffer), [this, connection, withToken](auto ec, size_t) {
      if (ec) return ended(withToken);
      hold(connection, withToken);
    });
  }
  void ended(bool withToken) {
    --open_;
    again(withToken);
  }
  void again(bool withToken) {
    if (!stopping_) asio::post(context_, [this, withToken] { start(withToken); });
  }

  uint16_t port_;
  std::vector<uint8_t> token_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  ssl::context tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0}, acknowledged_{0}, started_{0};
  std::vector<std::thread> threads_;
};

// Tries until the relay serves the headset (token, a channel, its echo) or
// `limit` passes; the time it took, or nothing.
std::optional<Clock::duration> served(uint16_t port, const LinkConfiguration& configuration, Clock::duration limit,
                                      const std::function<void(HeadsetLink&)>& hold = {}) {
  const auto started = Clock::now();
  while (Clock::now() - started < limit) {
    try {
      auto link = std::make_unique<HeadsetLink>(HeadsetLink::Options{.port = port, .fingerprint = configuration.fingerprint});
      if (link->authenticate(configuration.token) && link->openAndWait(1, kDestinationSync)) {
        link->data(1, "served");
        if (link->readChannel(1, 6, 5s) == "served") {
          if (hold) hold(*link);
          return Clock::now() - started;
        }
      }
    } catch (const HeadsetError&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// 300 connections at once from another machine, half of them with the link
// token: the paired headset is served while they keep coming.
TEST(RelayLimits, APairedHeadsetIsServedDuringABurstOfConnections) {
  LinkService service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({"--tmux-sync-port", std::to_string(sync.port())}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();

  Burst burst(service.linkPort, configuration.token, 300);
  // Under way: the relay has already turned away and seen again at least as
  // many connections as the burst holds at once.
  ASSERT_TRUE(eventually([&] { return burst.started() >= 600; }, 30000ms)) << "the burst is under way";
  const int before = burst.started();
  int openWhenServed = 0;
  auto took = served(service.linkPort, configuration, 30s, [&](HeadsetLink&) { openWhenServed = burst.open(); });
  const int during = burst.started() - before;
  burst.stop();
  ASSERT_TRUE(took) << process.stderrText();
  std::printf("served after %.2f s, while %d more connections of the burst came and %d were open (%d of the burst "
              "got the token's acknowledgement)\n",
              seconds(*took), during, openWhenServed, burst.acknowledged());
  EXPECT_GE(openWhenServed, 8) << "the burst's connections were held while the headset was served";
}

// Eight token holders that stop in the middle of a frame (their first, or
// one after earlier frames) keep a ninth headset out for a few seconds only.
TEST(RelayLimits, TokenHoldersStalledInAFrameGiveTheirPlacesUp) {
  LinkService service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({"--tmux-sync-port", std::to_string(sync.port())}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  struct Case {
    const char* what;
    bool framesFirst;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"stalled in their first frame", false, "] relay: a headset that has sent no frame since its token gives its place"},
      {"stalled after an open and a ping", true, "] relay: a frame from the headset unfinished after 5 s; closing its connection"},
  };
  for (const auto& c : cases) {
    std::list<HeadsetLink> holders;
    for (int i = 0; i < 8; ++i) {
      auto& link = holders.emplace_back(HeadsetLink::Options{.port = service.linkPort, .fingerprint = configuration.fingerprint});
      ASSERT_TRUE(link.authenticate(configuration.token)) << c.what << " " << i;
      if (c.framesFirst) {
        ASSERT_TRUE(link.openAndWait(1, kDestinationSync)) << c.what;
        link.ping();
        ASSERT_TRUE(link.waitFor(kPong, 0, 5s)) << c.what;
      }
      // A data frame's header announcing 100 bytes, and 10 of them.
      auto frame = encodeRelayFrame(kData, 1, std::string(100, 'x'));
      frame.resize(9 + 10);
      link.send(frame);
    }
    auto took = served(service.linkPort, configuration, 25s);
    ASSERT_TRUE(took) << c.what << "\n" << process.stderrText();
    std::printf("%s: the ninth headset served after %.2f s\n", c.what, seconds(*took));
    // Well before the 30 s the silence watchdog would take.
    EXPECT_LT(*took, 15s) << c.what;
    EXPECT_TRUE(process.waitForStderr(c.log, 2000ms)) << c.what << "\n" << process.stderrText();
    // Those stalled ones are gone (a place is held by a headset that frames).
    for (auto& holder : holders) EXPECT_TRUE(holder.waitClosed(10s)) << c.what;
  }
}

}  // namespace
