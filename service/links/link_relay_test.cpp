/*
 * Runs LinkRelay inside the test program and drives it over real sockets from both ends, with
 * HeadsetLink as the headset and LocalServer as the destination behind the relay. The fixture
 * starts a relay on a port the system picks, waits until it listens, and then hands out links that
 * have done TLS, with or without the token step. Data goes from a link through a relay channel to
 * a local server and comes back the same way. Relay and servers work on threads of their own, so
 * the tests poll for counters and log lines with a time limit, and guard what callbacks write with
 * a mutex or an atomic.
 */
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "service/links/link_relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/links/relay_ports.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/stderr_capture.hpp"
#include "tests/headset/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace ombrel::links;
using namespace ombrel::testing;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// Returns what the command wrote to its standard output; standard error is included if the command
// itself redirects it. A pipe that can't be opened gives an empty string, and the exit status is
// dropped, so callers judge by the text alone.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort() { return ombrel::testing::refusingPort(); }

// Holds one relay with its scratch directory and an echo server for the length of a test. A test
// has to call startRelay before connect or authenticated, as both read the port and identity
// through the relay pointer.
class RelayTest : public ::testing::Test {
 protected:
  // Set before a relay is created, replacing an inherited value; nothing unsets it, so it stays
  // for later tests in the same process.
  void SetUp() override { ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1); }
  // The pointer is null in tests that build a relay of their own, such as the busy port ones.
  // Stopping here, while the fixture is whole, matters because the failure callback uses lock and
  // listenerError, and members declared after relay are destroyed before it.
  void TearDown() override {
    if (relay) relay->stop();
  }

  // Destination numbers map to ports on this machine. Port 0 lets the system choose, so
  // relay->port() means something once the relay listens, which is why this waits for it. The wait
  // is an EXPECT since gtest's ASSERT macros need a function that returns void.
  std::shared_ptr<LinkRelay> startRelay(std::map<uint8_t, uint16_t> destinations, bool loopbackOnly = false,
                                        RelayTimings timings = {}, std::map<uint8_t, LinkRelay::HandOver> handOver = {}) {
    LinkRelay::Options options;
    options.handOver = std::move(handOver);
    options.port = 0;
    options.destinations = std::move(destinations);
    options.directory = temp.path();
    options.loopbackOnly = loopbackOnly;
    options.timings = timings;
    options.advertise = false;
    options.onListenerFailed = [this](const std::string& error) {
      std::lock_guard guard(lock);
      listenerError = error;
    };
    relay = LinkRelay::create(options);
    relay->start();
    EXPECT_TRUE(eventually([&] { return relay->listening(); }));
    return relay;
  }

  // The constructor of HeadsetLink connects and completes TLS, and throws HeadsetError when it
  // can't; the token is still to be sent. Tests of unread data pass a small receiveBuffer so that
  // the kernel on the headset's side soaks up little of it.
  std::unique_ptr<HeadsetLink> connect(int receiveBuffer = 0) {
    HeadsetLink::Options options;
    options.port = relay->port();
    options.fingerprint = relay->identity().fingerprint;
    options.receiveBuffer = receiveBuffer;
    return std::make_unique<HeadsetLink>(options);
  }

  // A failed token step is recorded but doesn't stop the test, and the link is returned all the
  // same.
  std::unique_ptr<HeadsetLink> authenticated() {
    auto link = connect();
    EXPECT_TRUE(link->authenticate(relay->identity().token));
    return link;
  }

  // Opens a pairing window by writing the file the relay looks for in its directory. Truncating
  // replaces an earlier window, and the count of attempts starts again from 0.
  void writeWindow(const std::string& code, double expires = 4e9) {
    std::ofstream out(temp / "link-pairing.json", std::ios::trunc);
    out << nlohmann::json{{"code", code}, {"expires", expires}, {"attempts", 0}}.dump();
  }

  ScratchDir temp;
  LocalServer echo{LocalServer::Mode::echo};
  std::shared_ptr<LinkRelay> relay;
  std::mutex lock;
  std::string listenerError;
};

TEST_F(RelayTest, OpenSslSeesTheConfigurationFingerprint) {
  // The capture has to exist before the relay starts, or the line about listening could be missed.
  StderrCapture log;
  startRelay({{2, echo.port()}});
  EXPECT_TRUE(log.waitFor("] secure connection relay listening on " + std::to_string(relay->port()) +
                              " (LAN / hotspots / Bluetooth / ADB)\n",
                          2000ms))
      << log.text();
  auto configuration = LinkConfiguration::parse(relay->identity().configuration("127.0.0.1", relay->port()));
  // The fingerprint is the SHA-256 of the certificate in DER form. With -r the digest comes first
  // on the line, as 64 hex digits, hence the substr below. Reading /dev/null gives s_client an end
  // of input, so it doesn't wait for typing.
  auto digest = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(relay->port()) +
                      " </dev/null 2>/dev/null | openssl x509 -outform DER | openssl dgst -sha256 -r");
  EXPECT_EQ(digest.substr(0, 64), configuration.fingerprint);
  // TLS 1.2 is the floor.
  auto old = shell("openssl s_client -tls1_1 -connect 127.0.0.1:" + std::to_string(relay->port()) + " </dev/null 2>&1");
  // s_client prints the server's certificate once it has received it, so a refused handshake
  // leaves no such block in the output.
  EXPECT_EQ(old.find("BEGIN CERTIFICATE"), std::string::npos);
  HeadsetLink::Options options;
  options.port = relay->port();
  options.maxVersion = TLS1_2_VERSION;
  HeadsetLink tls12(options);
  EXPECT_EQ(tls12.tlsVersion(), "TLSv1.2");
  EXPECT_TRUE(tls12.authenticate(relay->identity().token));
}

TEST_F(RelayTest, TokenChannelDataAndPing) {
  // Filled on the server's side as connections arrive, hence the mutex around both the writes and
  // the reads.
  std::vector<tcp::endpoint> seen;
  std::mutex seenLock;
  LocalServer main(LocalServer::Mode::echo, [&](const tcp::endpoint& remote) {
    std::lock_guard guard(seenLock);
    seen.push_back(remote);
  });
  startRelay({{1, echo.port()}, {2, main.port()}});
  auto link = authenticated();
  ASSERT_TRUE(link->openAndWait(5, kDestinationMain));
  ASSERT_TRUE(eventually([&] { return main.accepted() == 1; }));
  // What the server sees as the remote endpoint is the relay's own end of the upstream connection.
  // That endpoint is the key to look for in RelayPorts.
  tcp::endpoint upstream;
  {
    std::lock_guard guard(seenLock);
    upstream = seen.at(0);
  }
  EXPECT_EQ(upstream.address().to_string(), "127.0.0.1");
  EXPECT_TRUE(RelayPorts::shared().contains(upstream)) << "a relayed connection while the channel is open";
  // The same port under another address must not match: the registry goes by the whole endpoint,
  // not by the port number.
  EXPECT_FALSE(RelayPorts::shared().contains(tcp::endpoint(boost::asio::ip::make_address("::1"), upstream.port())));

  link->data(5, "hello main port");
  EXPECT_EQ(link->readChannel(5, 15, 5s), "hello main port");
  link->ping();
  auto pong = link->waitFor(kPong, 0, 5s);
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->payload.empty());
  link->sendFrame(kPing, 77, "ignored payload");
  EXPECT_TRUE(link->waitFor(kPong, 0, 5s)) << "pong is always on channel 0";

  // A second channel to the other destination.
  ASSERT_TRUE(link->openAndWait(9, kDestinationSync));
  link->data(9, "sync");
  EXPECT_EQ(link->readChannel(9, 4, 5s), "sync");

  // Data for a channel that was never opened is dropped; the peer stays.
  link->data(1234, "nowhere");
  // The ping follows the stray data on the same connection, so its pong shows that the relay got
  // past that frame and kept the peer.
  link->ping();
  EXPECT_TRUE(link->waitFor(kPong, 0, 5s));

  // Closing the channel ends the upstream and forgets its port.
  link->close(5);
  EXPECT_TRUE(eventually([&] { return main.ended() == 1; }));
  EXPECT_TRUE(eventually([&] { return !RelayPorts::shared().contains(upstream); }));
  // Channel 5 is unknown again after its close, so late data for it must be dropped like data for
  // channel 1234, not taken as an error.
  link->data(5, "after close");
  link->ping();
  EXPECT_TRUE(link->waitFor(kPong, 0, 5s));

  // The peer's end drops every port it held.
  ASSERT_TRUE(link->openAndWait(11, kDestinationMain));
  ASSERT_TRUE(eventually([&] { return main.accepted() == 2; }));
  tcp::endpoint second;
  {
    std::lock_guard guard(seenLock);
    second = seen.at(1);
  }
  EXPECT_TRUE(RelayPorts::shared().contains(second));
  // Channel 11 is still open here and no close frame is sent for it; the relay has to clean up
  // from the loss of the connection alone.
  link->disconnect();
  EXPECT_TRUE(eventually([&] { return !RelayPorts::shared().contains(second) && relay->peerCount() == 0; }));
}

TEST_F(RelayTest, ServiceFramesOverInterleavedChannels) {
  startRelay({{2, echo.port()}});
  auto link = authenticated();
  ServiceChannel first(*link, 1), second(*link, 2);
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(second.open());
  std::string big(70000, 'z');  // spans three relay frames
  first.send(9, 41, 1, big);
  second.send(1, 42, 2, "{}");
  // Channel 2 is read first although channel 1 was written first. Frames of channel 1 that arrive
  // meanwhile must be kept for its own read, and the 70000 bytes must be put together again from
  // their pieces.
  auto b = second.read(5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, 1);
  EXPECT_EQ(b->version, 1);
  EXPECT_EQ(b->id, 42u);
  EXPECT_EQ(b->text(), "{}");
  auto a = first.read(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 41u);
  EXPECT_EQ(a->sequence, 1u);
  EXPECT_EQ(a->text(), big);
}

TEST_F(RelayTest, UpstreamEndSendsCloseFrame) {
  startRelay({{2, echo.port()}, {1, closedPort()}});
  auto link = authenticated();
  // Nothing listens on the port: the channel is dropped at once with close.
  link->open(3, kDestinationSync);
  // Takes the very next frame instead of waiting for a certain type, so an opened frame sent ahead
  // of the close would fail the test.
  auto frame = link->readFrame(5s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, kClose);
  EXPECT_EQ(frame->channel, 3u);
  // The peer is still there.
  ASSERT_TRUE(link->openAndWait(4, kDestinationMain));
}

TEST_F(RelayTest, TokenSplitOrFollowedByFrames) {
  startRelay({{2, echo.port()}});
  auto token = relay->identity().token;
  {
    auto link = connect();
    // The pause makes it likely that the relay reads the token in two parts, 10 bytes and then the
    // rest, which it has to collect before comparing.
    link->send(std::vector<uint8_t>(token.begin(), token.begin() + 10));
    std::this_thread::sleep_for(50ms);
    link->send(std::vector<uint8_t>(token.begin() + 10, token.end()));
    auto ack = link->readExactly(4, 5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::string(ack->begin(), ack->end()), "OML1");
  }
  {
    auto link = connect();
    // Token and open frame leave in one write. Bytes the relay reads beyond the token must go on
    // to its frame parser, or the open would be lost and no opened frame would come.
    auto bytes = token;
    auto open = encodeRelayFrame(kOpen, 1, std::string(1, char(kDestinationMain)));
    bytes.insert(bytes.end(), open.begin(), open.end());
    link->send(bytes);
    auto ack = link->readExactly(4, 5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::string(ack->begin(), ack->end()), "OML1");
    auto opened = link->readFrame(5s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, kOpened);
    EXPECT_EQ(opened->channel, 1u);
  }
  {
    auto link = connect();
    auto wrong = token;
    // Flips one bit in the last of the 32 bytes, so the token differs whatever its value, and a
    // comparison that stopped early would let it through.
    wrong[31] ^= 1;
    link->send(wrong);
    EXPECT_TRUE(link->waitClosed(5s));
    EXPECT_EQ(link->buffered(), 0u) << "nothing is sent for a wrong token";
  }
}

TEST_F(RelayTest, ProtocolErrorsCloseThePeer) {
  startRelay({{2, echo.port()}});
  struct Case {
    const char* name;
    std::function<void(HeadsetLink&)> act;
  };
  auto dest = [](uint8_t d) { return std::string(1, char(d)); };
  // Each case runs on a fresh authenticated link and must end with the relay closing it. The
  // kOpened and kPong frames are ones the relay itself sends; coming from a headset they count as
  // errors, just like numbers with no meaning.
  std::vector<Case> cases = {
      {"open on channel 0", [&](HeadsetLink& l) { l.sendFrame(kOpen, 0, dest(2)); }},
      {"open with 2 bytes", [&](HeadsetLink& l) { l.sendFrame(kOpen, 1, "\x02\x02"); }},
      {"open with no byte", [&](HeadsetLink& l) { l.sendFrame(kOpen, 1, ""); }},
      {"unknown destination", [&](HeadsetLink& l) { l.sendFrame(kOpen, 1, dest(3)); }},
      {"destination 1 not configured", [&](HeadsetLink& l) { l.sendFrame(kOpen, 1, dest(1)); }},
      {"open twice", [&](HeadsetLink& l) {
         // A failed ASSERT in a lambda leaves the lambda but not the test, so the check for the
         // close still runs afterwards.
         ASSERT_TRUE(l.openAndWait(1, 2));
         l.sendFrame(kOpen, 1, dest(2));
       }},
      {"33rd channel", [&](HeadsetLink& l) {
         // Channels 1 to 32 must all open first, which shows that the limit is exactly 32 and that
         // the close is due to the 33rd.
         for (uint32_t c = 1; c <= 32; ++c) ASSERT_TRUE(l.openAndWait(c, 2)) << c;
         l.sendFrame(kOpen, 33, dest(2));
       }},
      {"frame header announcing 32769 bytes", [&](HeadsetLink& l) {
         // The length field starts at byte 5 with its low byte first: 0x01 + 0x80 * 256 = 32769,
         // one more than the largest frame. No payload follows, so the relay must refuse on the
         // header alone.
         auto header = encodeRelayFrame(kData, 1, "");
         header[5] = 0x01;
         header[6] = 0x80;  // 32769
         l.send(header);
       }},
      {"type 0", [&](HeadsetLink& l) { l.sendFrame(0, 1); }},
      {"type 4", [&](HeadsetLink& l) { l.sendFrame(kOpened, 1); }},
      {"type 5", [&](HeadsetLink& l) { l.sendFrame(5, 1); }},
      {"type 7", [&](HeadsetLink& l) { l.sendFrame(kPong, 0); }},
      {"type 200", [&](HeadsetLink& l) { l.sendFrame(200, 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = authenticated();
    c.act(*link);
    EXPECT_TRUE(link->waitClosed(5s));
  }
  // A frame of exactly 32768 bytes is fine.
  auto link = authenticated();
  ASSERT_TRUE(link->openAndWait(1, 2));
  std::string big(32768, 'b');
  link->data(1, big);
  EXPECT_EQ(link->readChannel(1, big.size(), 5s), big);
}

TEST_F(RelayTest, NinthConnectionIsCancelled) {
  startRelay({{2, echo.port()}});
  std::vector<std::unique_ptr<HeadsetLink>> links;
  for (int i = 0; i < 8; ++i) {
    links.push_back(authenticated());
    // The pong proves that this link is past its first frame. A link that has sent just its token
    // could give its place up to a newcomer, and the ninth connection would then get in.
    links.back()->ping();
    ASSERT_TRUE(links.back()->waitFor(kPong, 0, 5s));
  }
  EXPECT_TRUE(eventually([&] { return relay->peerCount() == 8; }));
  // Every place is held by a headset past its first frame: the ninth never gets TLS.
  EXPECT_THROW(connect(), HeadsetError);
  links[3]->disconnect();
  // The relay notices the disconnect a little later; connecting before the count drops could still
  // meet eight taken places.
  EXPECT_TRUE(eventually([&] { return relay->peerCount() == 7; }));
  auto again = authenticated();
  ASSERT_TRUE(again->openAndWait(1, 2));
}

TEST_F(RelayTest, TimeOutsCloseUnauthenticatedAndSilentPeers) {
  StderrCapture log;
  // The limits are in seconds and shortened to keep the test brief. The authentication limit
  // starts to matter after TLS, the handshake limit before it, and the two write different log
  // lines.
  RelayTimings timings;
  timings.handshake = 0.6;
  timings.authentication = 0.3;
  timings.silenceCheck = 0.2;
  timings.silence = 2;
  startRelay({{2, echo.port()}}, false, timings);

  // TLS done, nothing sent.
  auto quiet = connect();
  EXPECT_TRUE(quiet->waitClosed(5s));
  EXPECT_TRUE(log.waitFor("] relay authentication timed out after TLS\n", ombrel::testing::kPatience)) << log.text();

  // TLS never started.
  boost::asio::io_context context;
  tcp::socket raw(context);
  raw.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), relay->port()));
  EXPECT_TRUE(log.waitFor("] relay handshake timed out\n", ombrel::testing::kPatience)) << log.text();
  raw.close();

  // 31 token bytes and silence.
  auto partial = connect();
  auto token = relay->identity().token;
  // One byte short of the 32: having sent something doesn't exempt a peer from the authentication
  // limit.
  partial->send(std::vector<uint8_t>(token.begin(), token.begin() + 31));
  EXPECT_TRUE(partial->waitClosed(5s));

  // Authenticated: pings keep it alive, silence closes it.
  auto link = authenticated();
  // Pinging for 3 s goes past the 2 s silence limit, so the link survives if pings count as
  // activity. Once the loop ends nothing more is sent, and the same limit must then close it.
  auto until = std::chrono::steady_clock::now() + 3s;  // longer than the silence limit
  while (std::chrono::steady_clock::now() < until) {
    link->ping();
    ASSERT_TRUE(link->waitFor(kPong, 0, 2s)) << "kept alive by pings";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(link->waitClosed(5s));
  EXPECT_TRUE(log.waitFor("] relay: nothing from the headset for 2 s; closing its connection\n", ombrel::testing::kPatience)) << log.text();
}

TEST_F(RelayTest, PairingThroughTheRelay) {
  StderrCapture log;
  startRelay({{2, echo.port()}});
  auto window = temp / "link-pairing.json";

  // No window.
  auto reply = connect()->pair("123456", "Quest");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->magic, "OMPE");
  EXPECT_EQ(reply->text, closedWindowMessage);

  // Wrong codes: answered after one second; the fifth closes the window.
  writeWindow("123456");
  // Each attempt needs a new connection because the relay closes after its reply, so the count of
  // wrong codes has to outlive a connection. The fifth attempt still gets the usual answer for a
  // wrong code; after it the window's file is gone.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto link = connect();
    auto started = std::chrono::steady_clock::now();
    auto wrong = link->pair("000000");
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->magic, "OMPE");
    EXPECT_EQ(wrong->text, wrongCodeMessage);
    // The clock starts after the connection is made, so TLS adds nothing to the figure. The bound
    // sits 50 ms under the full second to leave some slack.
    EXPECT_GE(elapsed, 950ms);
    EXPECT_TRUE(link->waitClosed(3s)) << "the reply is the last message";
  }
  EXPECT_FALSE(fs::exists(window));
  EXPECT_TRUE(log.waitFor("] pairing window closed after 5 wrong codes\n", ombrel::testing::kPatience));

  // The right code: the configuration, and the window is used up.
  writeWindow("654321");
  auto link = connect();
  auto accepted = link->pair("654321", "Ann's Quest");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->magic, "OMPK");
  auto configuration = LinkConfiguration::parse(accepted->text);
  EXPECT_EQ(configuration.fingerprint, relay->identity().fingerprint);
  EXPECT_EQ(configuration.token, relay->identity().token);
  EXPECT_EQ(configuration.host, "127.0.0.1");
  EXPECT_EQ(configuration.port, relay->port());
  EXPECT_TRUE(link->waitClosed(3s));
  EXPECT_FALSE(fs::exists(window));
  EXPECT_TRUE(log.waitFor("] paired headset \"Ann's Quest\"\n", ombrel::testing::kPatience));

  // The configuration works: the token it carries opens the relay.
  HeadsetLink fresh(relay->port(), configuration.fingerprint);
  EXPECT_TRUE(fresh.authenticate(configuration.token));
}

TEST_F(RelayTest, PairingRequestLimits) {
  startRelay({{2, echo.port()}});
  // 512 bytes of body: answered; 513 or 0: closed without a reply.
  std::string body = R"({"code":"1","name":")";
  // The opening text has 20 characters and the closing quote and brace 2, so 512 - 20 - 2 = 490
  // letters fill the body to exactly 512.
  body += std::string(512 - body.size() - 2, 'n') + "\"}";
  ASSERT_EQ(body.size(), 512u);
  auto reply = connect()->pairRaw(body);
  ASSERT_TRUE(reply);
  // No window is open, so an error reply is the expected one; that a reply comes at all shows the
  // body was accepted and parsed.
  EXPECT_EQ(reply->magic, "OMPE");

  for (size_t size : {513u, 0u}) {
    auto link = connect();
    auto request = pairingRequest(std::string(size, ' '));
    if (size == 513) {
      // The length stands at byte 4 with its low byte first: 0x01 + 0x02 * 256 = 513, one over the
      // limit.
      request[4] = 0x01;
      request[5] = 0x02;
    }
    link->send(request);
    EXPECT_TRUE(link->waitClosed(3s)) << size;
    EXPECT_EQ(link->buffered(), 0u);
  }
  // Text that isn't JSON, JSON that isn't an object, and an object without a code: all end in a
  // close with no reply, unlike a well-formed request with a wrong code.
  for (std::string bad : {"not json", "[]", R"({"name":"x"})"}) {
    auto link = connect();
    link->send(pairingRequest(bad));
    EXPECT_TRUE(link->waitClosed(3s)) << bad;
    EXPECT_EQ(link->buffered(), 0u);
  }
}

TEST_F(RelayTest, DisplayRelayIsLoopbackOnlyWithDestinationTwo) {
  StderrCapture log;
  startRelay({{2, echo.port()}}, true);
  EXPECT_TRUE(log.waitFor("] display relay listening on 127.0.0.1:" + std::to_string(relay->port()) + " (USB, through adb reverse)\n",
                          2000ms));
  auto link = authenticated();
  ASSERT_TRUE(link->openAndWait(1, kDestinationMain));
  link->data(1, "display");
  EXPECT_EQ(link->readChannel(1, 7, 5s), "display");
  // Destination 1 isn't in this relay's map, so asking for it is a protocol error that closes the
  // whole link, not just the channel.
  link->open(2, kDestinationSync);
  EXPECT_TRUE(link->waitClosed(5s));

  // A window with the matching code is open, so the missing reply can't be put down to a closed
  // window.
  writeWindow("111111");
  auto pairing = connect();
  pairing->send(pairingRequest(R"({"code":"111111"})"));
  EXPECT_TRUE(pairing->waitClosed(3s));
  EXPECT_EQ(pairing->buffered(), 0u);
  EXPECT_TRUE(fs::exists(temp / "link-pairing.json")) << "the display relay never pairs";

  // Not reachable on the machine's other addresses.
  for (auto& address : localIPv4Addresses()) {
    HeadsetLink::Options options;
    options.host = address;
    options.port = relay->port();
    // Bounds the wait on an address that drops the attempt instead of refusing it. On a machine
    // with no other address the loop has nothing to check.
    options.timeout = 1s;
    EXPECT_THROW(HeadsetLink{options}, HeadsetError) << address;
  }
}

TEST_F(RelayTest, BusyPortFailsTheListener) {
  boost::asio::io_context context;
  // Stays in scope to the end of the test, so the port remains taken while the relay tries to bind
  // it.
  tcp::acceptor busy(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  LinkRelay::Options options;
  options.port = busy.local_endpoint().port();
  options.directory = temp.path();
  options.loopbackOnly = true;
  options.destinations = {{2, echo.port()}};
  std::atomic<bool> failed{false};
  std::string error;
  // The text is written before the flag is set, and the test reads it after seeing the flag; with
  // the atomic in between, the string needs no mutex.
  options.onListenerFailed = [&](const std::string& text) {
    error = text;
    failed = true;
  };
  auto busyRelay = LinkRelay::create(options);
  busyRelay->start();
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  EXPECT_EQ(error, "Address already in use");
}

TEST_F(RelayTest, BusyPortEndsTheProcessWithStatusOne) {
  // The fixture's server already has threads, and a plain fork would carry over just the calling
  // one. In this style gtest starts the test program afresh for the child, which runs the test up
  // to EXPECT_EXIT and so holds a busy port of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context context;
  tcp::acceptor busy(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  uint16_t port = busy.local_endpoint().port();
  auto directory = temp.path();
  // With no failure callback given, the relay itself must end the process. If it doesn't, the
  // child exits with 0 after 10 s and the expected status 1 isn't met.
  EXPECT_EXIT(
      {
        auto relay = LinkRelay::create(port, {{2, 1}}, directory, true);
        relay->start();
        std::this_thread::sleep_for(10s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "fatal: secure relay failed: Address already in use");
}

TEST_F(RelayTest, UpstreamFasterThanTheHeadsetPausesAndThePeerSurvives) {
  LocalServer flood(LocalServer::Mode::flood);
  startRelay({{2, flood.port()}});
  auto link = connect(64 * 1024);
  ASSERT_TRUE(link->authenticate(relay->identity().token));
  // Opened without waiting for the answer, so the test reads no frame until the loop further down.
  link->open(1, kDestinationMain);
  // The headset reads nothing for a while: the relay stops reading the
  // upstream instead of queueing without end.
  std::this_thread::sleep_for(300ms);
  size_t before = 0;
  ASSERT_TRUE(eventually([&] {
    // Held back means that two samples 200 ms apart show the same count. The count must also be
    // above 0, or a flood that hasn't begun yet would pass for a paused one.
    size_t now = flood.bytesWritten();
    bool still = now == before && now > 0;
    before = now;
    std::this_thread::sleep_for(200ms);
    return still;
  }, 15000ms)) << "the upstream is held back";
  EXPECT_EQ(relay->peerCount(), 1u);
  EXPECT_GT(before, 512u * 1024) << "the relay took at least its 512 KiB";
  // Reading again drains everything and the stream goes on.
  size_t received = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The target lies 1 MiB beyond all that the server had written when it stood still, so reaching
  // it takes data written after the relay resumed reading.
  while (received < before + 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    auto frame = link->readFrame(5s);
    ASSERT_TRUE(frame);
    if (frame->type == kData) received += frame->payload.size();
  }
  EXPECT_GE(received, before + 1024 * 1024);
  EXPECT_FALSE(link->closedByPeer());
}

TEST_F(RelayTest, HeadsetThatNeverReadsIsClosedPastTwoMebibytes) {
  startRelay({{2, echo.port()}});
  auto link = connect(16 * 1024);
  ASSERT_TRUE(link->authenticate(relay->identity().token));
  // Pings are answered whatever the headset reads; unread pongs pile up.
  std::vector<uint8_t> pings;
  // A ping without payload is a 9-byte header, so a round sends 4096 * 9 = 36864 bytes and asks
  // for as many in pongs. About 57 rounds make 2 MiB of them; the 2000 allowed leave ample room
  // for what the socket buffers absorb.
  for (int i = 0; i < 4096; ++i) {
    auto ping = encodeRelayFrame(kPing, 0, "");
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  bool closed = false;
  for (int round = 0; round < 2000 && !closed; ++round) {
    try {
      link->send(pings);
    } catch (const HeadsetError&) {
      closed = true;
    }
    // The close can show first as a failed send or as a count of 0, depending on timing, so either
    // one ends the loop; the wait below then settles the count.
    if (relay->peerCount() == 0) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return relay->peerCount() == 0; }));
}

TEST_F(RelayTest, UpstreamThatNeverReadsClosesThePeerPastTwoMebibytes) {
  LocalServer stall(LocalServer::Mode::stall);
  startRelay({{2, stall.port()}});
  auto link = authenticated();
  ASSERT_TRUE(link->openAndWait(1, kDestinationMain));
  std::string chunk(32768, 'u');
  bool closed = false;
  // 64 chunks of 32 KiB make 2 MiB, and the 2000 allowed come to 62.5 MiB, well past that plus the
  // socket buffers. In this direction the relay ends the peer, whereas a fast upstream is merely
  // paused.
  for (int i = 0; i < 2000 && !closed; ++i) {
    try {
      link->data(1, chunk);
    } catch (const HeadsetError&) {
      closed = true;
    }
    if (relay->peerCount() == 0) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return relay->peerCount() == 0; }));
}

// A destination served in the process takes its channels as local socket
// pairs, with no connection to its port; one that serves none now leaves
// the channel to its port.
TEST_F(RelayTest, DestinationsInTheProcessTakeChannelsWithoutAConnection) {
  std::atomic<bool> serving{true};
  std::vector<std::thread> echoes;
  std::mutex echoesLock;
  std::string handedFrom;
  // Returning true takes the descriptor over, and the echo thread closes it when done. Returning
  // false leaves it untouched and sends the channel to the configured port.
  auto handOver = [&](int fd, const std::string& peer) {
    if (!serving) return false;
    std::lock_guard guard(echoesLock);
    handedFrom = peer;
    echoes.emplace_back([fd] {
      char buffer[4096];
      for (;;) {
        // Waits at most 10 s for input, so the thread ends and can be joined even if the other end
        // neither writes nor closes.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        if (::write(fd, buffer, size_t(n)) != n) break;
      }
      ::close(fd);
    });
    return true;
  };
  startRelay({{1, echo.port()}}, false, {}, {{1, handOver}});
  auto link = authenticated();
  ASSERT_TRUE(link->openAndWait(1, kDestinationSync));
  link->data(1, "in the process");
  EXPECT_EQ(link->readChannel(1, 14, 5s), "in the process");
  EXPECT_EQ(echo.accepted(), 0u) << "no connection to the port";
  {
    std::lock_guard guard(echoesLock);
    EXPECT_EQ(handedFrom, "127.0.0.1:" + std::to_string(link->localEndpoint().port())) << "the headset's own address";
  }
  // Closing the channel closes the pair: the destination's end sees it.
  link->close(1);
  // Changed between the two opens, so the same destination is served in the process for channel 1
  // and by its port for channel 2.
  serving = false;
  ASSERT_TRUE(link->openAndWait(2, kDestinationSync));
  link->data(2, "by the port");
  EXPECT_EQ(link->readChannel(2, 11, 5s), "by the port");
  EXPECT_TRUE(eventually([&] { return echo.accepted() == 1u; }));
  link->disconnect();
  // Joining under the lock can't block the echo threads, as they don't take it themselves. They
  // have to be joined before the vector goes, since destroying a joinable thread ends the program.
  std::lock_guard guard(echoesLock);
  for (auto& thread : echoes) thread.join();
}

}  // namespace
