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
#include "tests/support/occurrences.hpp"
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

// The sockets the process holds (its loops' own descriptors, made as they
// are first needed, are left out).
int socketCount(pid_t pid) { return ombrel::testing::descriptorCount(pid, "socket:"); }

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

// What a round of flooding peers may leave once they have gone. The relay
// gives its memory back, but the C library keeps free pieces of the heaps of
// the relay's threads that pages still in use hold: a round leaves 1 to 7 MiB
// on a busy machine, depending on where the last outboxes were, and the same
// again whatever the number of rounds. AddressSanitizer's allocator keeps
// more of what the peers' connections took: 10 to 16 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMarginKiB = 48 * 1024, kGrowthKiB = 32 * 1024;
#else
constexpr long kMarginKiB = 16 * 1024, kGrowthKiB = 10 * 1024;
#endif
constexpr int kRounds = 3;

// Rounds of eight link peers that never read, each with 32 channels that
// flood both ways (the destination floods toward the headset and never reads
// what the headset floods toward it): they hold the relay's bound of bytes and
// no more; once they go, the service's memory comes back to its idle figure,
// round after round.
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

  long first = 0;  // after the first round
  for (int round = 0; round < kRounds; ++round) {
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
    for (auto until = Clock::now() + 6s; Clock::now() < until; std::this_thread::sleep_for(100ms))
      peak = std::max(peak, residentKiB(pid));
    attacking = false;
    for (auto& peer : peers) peer.join();
    EXPECT_GE(connections.load(), 8) << "round " << round;
    // The relay holds at most 16 MiB of bytes for all peers together; with
    // what its buffers and the allocator keep around them, far below what
    // eight peers of 2 MiB each way and their 256 upstreams could make it hold.
    EXPECT_LT(peak - idle, 64 * 1024) << "round " << round << ": peak " << peak << " KiB, idle " << idle << " KiB";
    // Memory is given back a while after the peers went, seconds later on a
    // busy machine: both bounds are waited for.
    EXPECT_TRUE(eventually([&] { return residentKiB(pid) - idle < kMarginKiB; }, 30000ms))
        << "round " << round << ": idle " << idle << " KiB, after the peers left " << residentKiB(pid) << " KiB";
    // No growth from the first round on.
    if (round > 0) {
      EXPECT_TRUE(eventually([&] { return residentKiB(pid) - first < kGrowthKiB; }, 30000ms))
          << "round " << round << ": " << residentKiB(pid) << " KiB after the peers left, " << first
          << " KiB after the first round";
    }
    const long after = settledResidentKiB(pid);
    if (round == 0) first = after;
    std::printf("round %d: idle %.1f MiB, %.1f MiB at most during %d flooding connections, %.1f MiB after\n", round,
                idle / 1024.0, peak / 1024.0, connections.load(), after / 1024.0);
  }
  // The relay still serves.
  HeadsetLink link(service.linkPort, configuration.fingerprint);
  ASSERT_TRUE(link.authenticate(configuration.token));
  ASSERT_TRUE(link.openAndWait(1, kDestinationSync));
}

// Connections that keep coming for as long as they last: `count` at once,
// from the given addresses in turn, each doing the step of its kind in turn
// (nothing at all after connecting, TLS and then nothing, TLS and the link
// token and then nothing); each one the relay closes is opened again at once.
class Holders {
 public:
  enum class Kind { bareTcp, tlsWithoutToken, tokenAndNothing };

  Holders(uint16_t port, std::vector<uint8_t> token, int count, std::vector<Kind> kinds, std::vector<std::string> sources)
      : port_(port), token_(std::move(token)), kinds_(std::move(kinds)), sources_(std::move(sources)), tls_(ssl::context::tls_client) {
    tls_.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < count; ++i) asio::post(*context_, [this, i] { start(i); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_->run(); });
  }
  ~Holders() { stop(); }
  // Closes every connection.
  void stop() {
    stopping_ = true;
    work_.reset();
    if (!context_) return;
    context_->stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    context_.reset();  // with the handlers that hold the connections
  }
  // Connections open now; those that are past their step and held now; how
  // many reached the relay's acknowledgement; how many were started.
  int open() const { return open_.load(); }
  int holding() const { return holding_.load(); }
  int acknowledged() const { return acknowledged_.load(); }
  int started() const { return started_.load(); }

 private:
  struct Connection {
    explicit Connection(asio::io_context& context, ssl::context& tls) : stream(context, tls) {}
    ssl::stream<tcp::socket> stream;
    std::array<uint8_t, 4096> buffer{};
  };

  void start(int i) {
    if (stopping_) return;
    ++started_;
    auto connection = std::make_shared<Connection>(*context_, tls_);
    auto& socket = connection->stream.next_layer();
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(sources_[size_t(i) % sources_.size()]), 0), ec);
    if (ec) return;
    ++open_;
    const Kind kind = kinds_[size_t(i) % kinds_.size()];
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), [this, connection, i, kind](auto ec) {
      if (ec) return ended(i, false);
      if (kind == Kind::bareTcp) return hold(connection, i, true);
      connection->stream.async_handshake(ssl::stream_base::client, [this, connection, i, kind](auto ec) {
        if (ec) return ended(i, false);
        if (kind == Kind::tlsWithoutToken) return hold(connection, i, true);
        asio::async_write(connection->stream, asio::buffer(token_), [this, connection, i](auto ec, size_t) {
          if (ec) return ended(i, false);
          asio::async_read(connection->stream, asio::buffer(connection->buffer.data(), 4), [this, connection, i](auto ec, size_t) {
            if (ec) return ended(i, false);
            ++acknowledged_;
            hold(connection, i, true);
          });
        });
      });
    });
  }
  // Reads until the relay closes the connection, then comes again.
  void hold(std::shared_ptr<Connection> connection, int i, bool first) {
    if (first) ++holding_;
    auto read = [this, connection, i](auto ec, size_t) {
      if (ec) return ended(i, true);
      hold(connection, i, false);
    };
    // A bare connection reads the socket itself: it never speaks TLS.
    if (kinds_[size_t(i) % kinds_.size()] == Kind::bareTcp)
      connection->stream.next_layer().async_read_some(asio::buffer(connection->buffer), read);
    else
      connection->stream.async_read_some(asio::buffer(connection->buffer), read);
  }
  void ended(int i, bool held) {
    if (held) --holding_;
    --open_;
    if (!stopping_) asio::post(*context_, [this, i] { start(i); });
  }

  uint16_t port_;
  std::vector<uint8_t> token_;
  std::vector<Kind> kinds_;
  std::vector<std::string> sources_;
  std::optional<asio::io_context> context_{std::in_place};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_->get_executor()};
  ssl::context tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0}, holding_{0}, acknowledged_{0}, started_{0};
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

  // Half of them with the token, half with TLS alone.
  Holders burst(service.linkPort, configuration.token, 300,
                {Holders::Kind::tokenAndNothing, Holders::Kind::tlsWithoutToken}, {kOtherMachine});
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

// 300 connections from 190 other machines (127.0.0.2 to 127.0.0.191) hold
// the link port, one kind at a time: bare TCP that sends nothing, TLS without
// the token, the token and nothing more; each one the relay closes comes back
// at once. The paired headset on its own address is served within 2 s, ten
// times out of ten.
TEST(RelayLimits, APairedHeadsetIsServedWhileConnectionsFromManyAddressesHoldTheLinkPort) {
  LinkService service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  auto options = service.options({"--tmux-sync-port", std::to_string(sync.port())});
  // The service's size is its own, without AddressSanitizer's quarantine,
  // and its allocator gives freed memory back to the system as glibc's does
  // when asked.
  options.environment["ASAN_OPTIONS"] = asanOptionsWith("quarantine_size_mb=0:allocator_release_to_os_interval_ms=100");
  ChildProcess process(options);
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  std::vector<std::string> machines;
  for (int i = 2; i <= 191; ++i) machines.push_back("127.0.0." + std::to_string(i));
  // The service's memory and sockets once it has served a headset and loaded
  // its speech.
  ASSERT_TRUE(served(service.linkPort, configuration, 10s)) << process.stderrText();
  ASSERT_TRUE(process.waitForStderr("] speech ready")) << process.stderrText();
  const long idle = settledResidentKiB(process.pid());
  const int idleSockets = socketCount(process.pid());
  struct Case {
    const char* what;
    Holders::Kind kind;
  };
  const std::vector<Case> cases = {
      {"bare TCP that sends nothing", Holders::Kind::bareTcp},
      {"TLS without the token", Holders::Kind::tlsWithoutToken},
      {"the token and nothing more", Holders::Kind::tokenAndNothing},
  };
  for (const auto& c : cases) {
    Holders holders(service.linkPort, configuration.token, 300, {c.kind}, machines);
    // More of them hold on than the relay ever kept for connections still
    // in their handshake.
    ASSERT_TRUE(eventually([&] { return holders.holding() >= 64; }, 30000ms))
        << c.what << ": " << holders.holding() << " held\n" << process.stderrText();
    int servedTimes = 0, leastHeld = 300;
    double longest = 0;
    long peak = 0;
    for (int round = 0; round < 10; ++round) {
      auto took = served(service.linkPort, configuration, 2s, [&](HeadsetLink&) {
        leastHeld = std::min(leastHeld, holders.holding());
        peak = std::max(peak, residentKiB(process.pid()));
      });
      if (took) {
        ++servedTimes;
        longest = std::max(longest, seconds(*took));
      }
    }
    holders.stop();
    // What the holders' connections took is given back once they are gone.
    EXPECT_TRUE(eventually([&] { return socketCount(process.pid()) <= idleSockets; }, 30000ms))
        << c.what << ": " << socketCount(process.pid()) << " sockets, " << idleSockets << " when idle";
    const long after = settledResidentKiB(process.pid());
    std::printf("%s: served %d times in 10, within %.2f s at most, while at least %d of them were held (%d started); "
                "service memory %.1f MiB idle, %.1f MiB at most while they held, %.1f MiB after\n",
                c.what, servedTimes, longest, leastHeld, holders.started(), idle / 1024.0, peak / 1024.0, after / 1024.0);
    EXPECT_EQ(servedTimes, 10) << c.what << "\n" << process.stderrText();
    EXPECT_GE(leastHeld, 64) << c.what << ": the holders held on while the headset was served";
    // Bounded while they hold (256 pending connections of a few tens of KiB
    // each, and what the allocator keeps around them), and given back.
    // AddressSanitizer's allocator keeps much of what was freed.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kHeldKiB = 160 * 1024, kKeptKiB = 128 * 1024;
#else
    constexpr long kHeldKiB = 64 * 1024, kKeptKiB = 32 * 1024;
#endif
    EXPECT_LT(peak - idle, kHeldKiB) << c.what << ": peak " << peak << " KiB, idle " << idle << " KiB";
    EXPECT_LT(after - idle, kKeptKiB) << c.what << ": idle " << idle << " KiB, after " << after << " KiB";
  }
}

// Eight token holders that stop in the middle of a frame keep a ninth
// headset out for a few seconds only: stalled in their first frame they hold
// no place of a served headset at all, stalled in a later one they are
// closed when the frame's time is up.
TEST(RelayLimits, TokenHoldersStalledInAFrameGiveTheirPlacesUp) {
  LinkService service;
  LocalServer sync(LocalServer::Mode::echo);
  auto configuration = service.linkInfo();
  ChildProcess process(service.options({"--tmux-sync-port", std::to_string(sync.port())}));
  ASSERT_TRUE(process.waitForStderr("secure connection relay listening on")) << process.stderrText();
  struct Case {
    const char* what;
    bool framesFirst;
    Clock::duration within;
  };
  const std::vector<Case> cases = {
      {"stalled in their first frame", false, 2s},
      {"stalled after an open and a ping", true, 15s},
  };
  const std::string unfinished = "] relay: a frame from the headset unfinished after 5 s; closing its connection";
  size_t closedForTheirFrame = 0;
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
    EXPECT_LT(*took, c.within) << c.what;
    // The holders are closed for their unfinished frames; stalled in their
    // first, the oldest of them (all on the headset's own address) has given
    // its place to the ninth at once, as the ninth of a source does.
    closedForTheirFrame += c.framesFirst ? 8 : 7;
    EXPECT_TRUE(eventually([&] { return ombrel::testing::occurrences(process.stderrText(), unfinished) >= closedForTheirFrame; }, 10000ms))
        << c.what << "\n" << process.stderrText();
    // Those stalled ones are gone (a place is held by a headset that frames).
    for (auto& holder : holders) EXPECT_TRUE(holder.waitClosed(10s)) << c.what;
  }
}

}  // namespace
