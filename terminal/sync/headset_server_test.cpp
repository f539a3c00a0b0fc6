// The headset TLS server: handshake, Hello, token check, pairing wait and the
// session's frame pump, over real TLS on loopback.
#include "terminal/sync/headset_server.hpp"
#include "terminal/sync/identity.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

using namespace sync_test;
namespace srv = ombrel_tmux_sync::server;
namespace pr = ombrel_tmux_sync::pairing;

namespace {

class HeadsetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = ombrel_tmux_sync::tls::load_or_create(dir.path());
    ASSERT_TRUE(identity);
    pairing = pr::Pairing::load(dir / "devices.json");
    hub = std::make_shared<FakeHub>(rt.context.get_executor(), "work");
    server = srv::Server::make(hub, pairing, identity->config);
    server.server_id = "ombrel-tmux-sync/0.2.0";
  }
  // Connections still being served record their outcome from the runtime's
  // thread: stop it before the fixture's members go.
  void TearDown() override { rt.stop(); }

  // Starts accepting with the server as configured now.
  std::uint16_t listen() {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    asio::co_spawn(rt.context, accept_loop(), asio::detached);
    return acceptor.local_endpoint().port();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto peer = socket.remote_endpoint();
      asio::co_spawn(
          rt.context,
          [this, s = server, socket = std::move(socket), peer]() mutable -> asio::awaitable<void> {
            auto outcome = co_await srv::serve_connection(std::move(s), std::move(socket), peer);
            std::lock_guard guard(lock);
            outcomes.push_back(outcome ? outcome->text() : "");
          },
          asio::detached);
    }
  }

  std::vector<std::string> ended() {
    std::lock_guard guard(lock);
    return outcomes;
  }
  bool ended_with(const std::string& text) {
    return eventually([&] {
      auto list = ended();
      return std::find(list.begin(), list.end(), text) != list.end();
    });
  }

  // Pairs a headset through the store and returns its token.
  std::string pair_one(std::uint16_t port, const std::string& name = "Quest") {
    Headset h(port);
    h.hello("", "424242", name);
    auto waiting = h.read();
    EXPECT_TRUE(waiting && waiting->has_welcome() && !waiting->welcome().paired());
    EXPECT_TRUE(eventually([&] { return pairing->pending().size() == 1; }));
    EXPECT_TRUE(pairing->approve("424242"));
    auto welcome = h.read();
    EXPECT_TRUE(welcome && welcome->has_welcome());
    return welcome ? welcome->welcome().token() : "";
  }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<pr::Pairing> pairing;
  std::shared_ptr<FakeHub> hub;
  srv::Server server;
  asio::ip::tcp::acceptor acceptor{rt.context};
  std::mutex lock;
  std::vector<std::string> outcomes;
};

gen::Frame input_frame(const std::string& text) {
  gen::Frame f;
  f.mutable_input()->set_terminal(3);
  f.mutable_input()->set_text(text);
  return f;
}

}  // namespace

TEST_F(HeadsetServerTest, PairingByCodeThenSessionThroughTheHub) {
  const auto port = listen();
  Headset h(port);
  h.hello("", "123456", "Quest 3");
  auto waiting = h.read();
  ASSERT_TRUE(waiting && waiting->has_welcome());
  EXPECT_FALSE(waiting->welcome().paired());
  EXPECT_EQ(waiting->welcome().token(), "");
  EXPECT_EQ(waiting->welcome().server(), "ombrel-tmux-sync/0.2.0");
  EXPECT_EQ(waiting->welcome().protocol_version(), 1u);
  EXPECT_EQ(waiting->welcome().session_name(), "work");

  // Frames during the wait change nothing, a Bye included.
  h.send(input_frame("ignored"));
  gen::Frame bye;
  bye.mutable_bye()->set_reason("not yet");
  h.send(bye);
  ASSERT_TRUE(eventually([&] { return pairing->pending().size() == 1; }));
  std::this_thread::sleep_for(300ms);  // the server has read and dropped them by now
  auto pending = pairing->pending()[0];
  EXPECT_EQ(pending.name, "Quest 3");
  EXPECT_EQ(pending.peer.rfind("127.0.0.1:", 0), 0u);

  auto device = pairing->approve("123456");
  ASSERT_TRUE(device);
  auto welcome = h.read();
  ASSERT_TRUE(welcome && welcome->has_welcome());
  EXPECT_TRUE(welcome->welcome().paired());
  const std::string token = welcome->welcome().token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(pairing->verify(token), device.value());

  // Joined under the device id with a queue of 8192 frames.
  ASSERT_TRUE(eventually([&] { return hub->clients().size() == 1; }));
  EXPECT_EQ(hub->clients().at(1).name, device->id);
  EXPECT_EQ(hub->capacities(), std::vector<std::size_t>{8192});

  // Frames go both ways, without a second Hello.
  h.send(input_frame("echo ombrel\n"));
  gen::Frame empty;  // a frame without payload cannot be encoded to a valid kind; send a ping instead
  gen::Frame ping;
  ping.mutable_ping()->set_nonce(7);
  h.send(ping);
  ASSERT_TRUE(eventually([&] { return hub->clients().at(1).frames.size() == 2; }));
  EXPECT_EQ(hub->clients().at(1).frames[0].input().text(), "echo ombrel\n");
  EXPECT_TRUE(hub->clients().at(1).frames[1].has_ping()) << "the ignored wait frames never reached the hub";

  gen::Frame rows;
  rows.mutable_rows()->set_terminal(3);
  rows.mutable_rows()->set_sequence(9);
  rows.mutable_rows()->add_dirty()->set_index(0);
  ASSERT_TRUE(hub->push(1, rows));
  auto got = h.read();
  ASSERT_TRUE(got && got->has_rows());
  EXPECT_EQ(got->rows().sequence(), 9u);

  // The headset's Bye ends the session without error; the hub forgets it.
  h.send(bye);
  EXPECT_TRUE(ended_with(""));
  EXPECT_TRUE(eventually([&] { return hub->clients().at(1).left; }));
  EXPECT_TRUE(h.closed());
  EXPECT_EQ(hub->clients().at(1).frames.size(), 2u) << "the Bye is not forwarded";
  (void)empty;
}

TEST_F(HeadsetServerTest, KnownTokenIsWelcomedAtOnceAndRevokedIsNot) {
  const auto port = listen();
  const std::string token = pair_one(port);
  ASSERT_EQ(token.size(), 64u);

  Headset again(port);
  again.hello(token, "not a code");
  auto welcome = again.read();
  ASSERT_TRUE(welcome && welcome->has_welcome());
  EXPECT_TRUE(welcome->welcome().paired());
  EXPECT_EQ(welcome->welcome().token(), "");
  ASSERT_TRUE(eventually([&] { return hub->clients().size() == 2; }));

  // Revoking does not end the running session, but the next connection is refused.
  ASSERT_TRUE(pairing->revoke(pairing->devices().at(0).id));
  gen::Frame ping;
  ping.mutable_ping()->set_nonce(1);
  again.send(ping);
  ASSERT_TRUE(eventually([&] { return hub->clients().at(2).frames.size() == 1; }));

  Headset revoked(port);
  revoked.hello(token, "");
  auto bye = revoked.read();
  ASSERT_TRUE(bye && bye->has_bye());
  EXPECT_EQ(bye->bye().reason(), "not paired: connect with a six-digit pairing code");
  EXPECT_TRUE(ended_with("unpaired headset without a pairing code"));
}

TEST_F(HeadsetServerTest, RefusedHellos) {
  const auto port = listen();
  struct Case {
    std::string token, code;
    std::uint32_t version;
    std::string reason;
  } cases[] = {
      {"", "123456", 2, "protocol 2 is not supported; this bridge speaks 1"},
      {"", "", 1, "not paired: connect with a six-digit pairing code"},
      {"", "12345", 1, "not paired: connect with a six-digit pairing code"},
      {"", "1234567", 1, "not paired: connect with a six-digit pairing code"},
      {"", "12345a", 1, "not paired: connect with a six-digit pairing code"},
      {std::string(64, 'f'), "", 1, "not paired: connect with a six-digit pairing code"},
  };
  for (const auto& c : cases) {
    Headset h(port);
    h.hello(c.token, c.code, "Quest", c.version);
    auto bye = h.read();
    ASSERT_TRUE(bye && bye->has_bye()) << c.code;
    EXPECT_EQ(bye->bye().reason(), c.reason);
    EXPECT_TRUE(h.closed()) << c.code;
  }
  EXPECT_TRUE(ended_with("protocol 2 is not supported; this bridge speaks 1"));
  EXPECT_TRUE(pairing->pending().empty());
}

TEST_F(HeadsetServerTest, BadFirstFramesCloseWithoutAnswer) {
  const auto port = listen();
  auto header = [](std::uint32_t length, std::uint8_t kind, std::uint16_t version) {
    pelk_proto::framing::Header h;
    h.length = length;
    h.kind = kind;
    h.version = version;
    std::vector<std::uint8_t> out;
    h.write(out);
    return out;
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {header(0, 0, 1), "unknown payload kind 0"},
      {header(0, 20, 2), "unknown payload kind 20"},
      {header(0, 4, 2), "unsupported protocol version 2"},
      {header(4194305, 1, 1), "frame of 4194305 bytes is too large"},
      // Before its Hello is accepted a peer may send only small frames.
      {header(4194304, 1, 1), "frame of 4194304 bytes is too large"},
      {header(65537, 1, 1), "frame of 65537 bytes is too large"},
  };
  for (const auto& c : cases) {
    Headset h(port);
    h.send_raw(c.bytes);
    EXPECT_TRUE(h.closed()) << c.error;
    EXPECT_TRUE(ended_with(c.error)) << c.error;
  }
  {
    // A header announcing the largest first frame passes the checks: the server waits for the body.
    Headset h(port);
    h.send_raw(header(65536, 1, 1));
    h.close();
    // The server was reading the body when the headset went (an end of stream
    // or a reset, depending on what the peer's kernel sends).
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : ended())
        if (e.rfind("reading a frame body: ", 0) == 0) return true;
      return false;
    })) << ::testing::PrintToString(ended());
  }
  {
    Headset h(port);
    h.send(input_frame("x"));
    EXPECT_TRUE(h.closed());
    EXPECT_TRUE(ended_with("the first frame was not Hello"));
  }
}

// A joined headset's frame that was read whole but does not decode is
// skipped: the frames after it reach the hub and the session goes on. Before
// the Hello the same bytes end the connection.
TEST_F(HeadsetServerTest, AFrameThatDoesNotDecodeIsSkippedInASession) {
  const auto port = listen();
  gen::Frame bad;
  bad.mutable_input()->set_terminal(3);
  bad.mutable_input()->add_keys()->set_key("\xff\xfe");  // not UTF-8
  const auto undecodable = pelk_proto::framing::encode_routed_frame(bad);
  {
    Headset h(port);
    h.send_raw(undecodable);
    EXPECT_TRUE(h.closed());
  }
  const std::string token = pair_one(port);
  Headset h(port);
  h.hello(token, "");
  auto welcome = h.read();
  ASSERT_TRUE(welcome && welcome->has_welcome() && welcome->welcome().paired());
  ASSERT_TRUE(eventually([&] { return hub->clients().size() == 2; }));
  testing::internal::CaptureStderr();
  h.send_raw(undecodable);
  h.send_raw(undecodable);
  h.send(input_frame("after"));
  EXPECT_TRUE(eventually([&] {
    auto clients = hub->clients();
    auto& frames = clients.at(2).frames;
    return frames.size() == 1 && frames[0].input().text() == "after";
  }));
  gen::Frame bye;
  bye.mutable_bye()->set_reason("done");
  h.send(bye);
  EXPECT_TRUE(h.closed());
  EXPECT_TRUE(eventually([&] { return ended().size() >= 3; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sent a frame that does not decode (protobuf: "), std::string::npos) << log;
  EXPECT_NE(log.find("sent 2 frames that do not decode; they were skipped"), std::string::npos) << log;
}

TEST_F(HeadsetServerTest, SilentPeersAreClosedAfterTheHelloTime) {
  server.hello_timeout = 300ms;
  const auto port = listen();
  {
    Headset h(port);  // TLS done, no Hello
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.closed(10s));
    // Well before the usual 10 s, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ended_with("no Hello within 300ms"));
  }
  {
    // A plain TCP peer that never finishes the TLS handshake.
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    raw.connect({asio::ip::address_v4::loopback(), port});
    char byte;
    boost::system::error_code ec;
    timeval tv{10, 0};
    ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto start = std::chrono::steady_clock::now();
    raw.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "closed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ended_with("TLS handshake not finished within 300ms"));
  }
}

TEST_F(HeadsetServerTest, PairingWaitEnds) {
  server.pairing_timeout = 400ms;
  const auto port = listen();
  {
    // Nobody decides.
    Headset h(port);
    h.hello("", "111111");
    ASSERT_TRUE(h.read());
    auto bye = h.read(3000ms);
    ASSERT_TRUE(bye && bye->has_bye());
    EXPECT_EQ(bye->bye().reason(), "pairing timed out");
    EXPECT_TRUE(pairing->pending().empty());
  }
  {
    // Rejected.
    Headset h(port);
    h.hello("", "222222");
    ASSERT_TRUE(h.read());
    ASSERT_TRUE(eventually([&] { return pairing->pending().size() == 1; }));
    EXPECT_EQ(pairing->reject_all(), 1u);
    auto bye = h.read();
    ASSERT_TRUE(bye && bye->has_bye());
    EXPECT_EQ(bye->bye().reason(), "pairing rejected");
    EXPECT_TRUE(ended_with("pairing rejected"));
  }
  {
    // The headset leaves: its request is cancelled.
    Headset h(port);
    h.hello("", "333333");
    ASSERT_TRUE(h.read());
    ASSERT_TRUE(eventually([&] { return pairing->pending().size() == 1; }));
    h.close();
    EXPECT_TRUE(eventually([&] { return pairing->pending().empty(); }));
    EXPECT_TRUE(ended_with("headset left before pairing finished"));
  }
}

TEST_F(HeadsetServerTest, ASecondHeadsetCannotTakeOverAWaitingCode) {
  const auto port = listen();
  Headset first(port);
  first.hello("", "555555", "first");
  ASSERT_TRUE(first.read());
  ASSERT_TRUE(eventually([&] { return pairing->pending().size() == 1; }));

  Headset second(port);
  second.hello("", "555555", "second");
  auto bye = second.read();
  ASSERT_TRUE(bye && bye->has_bye());
  EXPECT_EQ(bye->bye().reason(), pr::kCodeAlreadyWaiting);

  // The first one is still the one that gets approved.
  auto device = pairing->approve("555555");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "first");
  auto welcome = first.read();
  ASSERT_TRUE(welcome && welcome->has_welcome());
  EXPECT_TRUE(welcome->welcome().paired());
}

TEST_F(HeadsetServerTest, HubLettingTheHeadsetGoEndsTheSession) {
  const auto port = listen();
  const std::string token = pair_one(port);
  ASSERT_TRUE(eventually([&] { return hub->clients().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return hub->clients().at(1).left; })) << "pair_one's headset went";

  Headset h(port);
  h.hello(token, "");
  ASSERT_TRUE(h.read());
  ASSERT_TRUE(eventually([&] { return hub->clients().size() == 2; }));
  gen::Frame pong;
  pong.mutable_pong()->set_nonce(5);
  ASSERT_TRUE(hub->push(2, pong));
  hub->close(2);
  auto got = h.read();
  ASSERT_TRUE(got && got->has_pong()) << "queued frames are written before the end";
  EXPECT_TRUE(h.closed());
  EXPECT_TRUE(eventually([&] { return hub->clients().at(2).left; }));
}

TEST(ShortDurationTest, Forms) {
  EXPECT_EQ(srv::short_duration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(srv::short_duration(std::chrono::milliseconds(300)), "300ms");
  EXPECT_EQ(srv::short_duration(std::chrono::milliseconds(1500)), "1.5s");
}

// The headset server offers TLS 1.3, and on TLS 1.2 only ECDHE key exchange
// with AEAD ciphers.
TEST_F(HeadsetServerTest, TlsOffersOnlyForwardSecretAeadSuites) {
  auto port = listen();
  struct Case {
    std::string options;
    std::string protocol;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"-tls1_3", "TLSv1.3"},
      {"-tls1_2 -cipher ECDHE+AESGCM", "TLSv1.2"},
      {"-tls1_2 -cipher ECDHE+SHA1", ""},   // CBC with SHA-1
      {"-tls1_2 -cipher ECDHE+SHA384:ECDHE+SHA256:!AESGCM:!CHACHA20", ""},  // CBC
      {"-tls1_2 -cipher kRSA", ""},         // static RSA key exchange
  };
  for (const auto& c : cases) {
    std::string command = "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " " + c.options + " </dev/null 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    if (c.protocol.empty()) {
      EXPECT_EQ(out.find("Protocol version: "), std::string::npos) << c.options << "\n" << out;
    } else {
      EXPECT_NE(out.find("Protocol version: " + c.protocol), std::string::npos) << c.options << "\n" << out;
    }
  }
}
