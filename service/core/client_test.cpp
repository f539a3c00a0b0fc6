#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "service/core/server.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel::service;
namespace asio = boost::asio;
using asio::ip::tcp;
using ombrel::testing::eventually;
using ombrel::testing::kPatience;

namespace {

// A main server on an ephemeral port whose dispatcher records frames and answers
// "hello" with an empty welcome.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Client::setHandler([this](std::shared_ptr<Client> client, Frame frame) -> asio::awaitable<void> {
      {
        std::lock_guard guard(lock);
        frames.push_back(frame);
        lastClient = client;
      }
      changed.notify_all();
      if (frame.kind == rawValue(Kind::hello)) client->send(Kind::welcome, frame.id, toBytes("{}"));
      co_return;
    });
    server = std::make_shared<Server>(0, TerminalEndpoint{}, "en-US", "/tmp", 7277);
    server->start();
    ASSERT_TRUE(eventually([&] { return server->port() != 0; }));
  }
  void TearDown() override { Client::setHandler({}); }

  tcp::socket connect() {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    return s;
  }
  bool waitFrames(size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return frames.size() >= count; });
  }
  // True when the peer sees the end of the stream within the time given.
  static bool closedWithin(tcp::socket& s, std::chrono::milliseconds time) {
    s.non_blocking(true);
    return eventually(
        [&] {
          char buffer[65536];
          boost::system::error_code ec;
          s.read_some(asio::buffer(buffer), ec);
          return ec && ec != asio::error::would_block;
        },
        time);
  }
  static bool closedWithin(tcp::socket& s) { return closedWithin(s, kPatience); }
  // True when the server takes the peer in: it answers a hello (a refused
  // peer is closed instead).
  bool welcomed(tcp::socket& s) {
    try {
      asio::write(s, asio::buffer(encodeFrame(Kind::hello, 1, 1, {})));
      return readFrame(s).kind == rawValue(Kind::welcome);
    } catch (const boost::system::system_error&) {
      return false;
    }
  }
  Frame readFrame(tcp::socket& s) {
    s.non_blocking(false);
    Bytes header(16);
    asio::read(s, asio::buffer(header));
    FrameReader reader;
    reader.append(header);
    uint32_t length = readLE<uint32_t>(header.data(), 0);
    Bytes body(length);
    asio::read(s, asio::buffer(body));
    reader.append(body);
    return *reader.next();
  }

  asio::io_context io;
  std::shared_ptr<Server> server;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Frame> frames;
  std::shared_ptr<Client> lastClient;
};

}  // namespace

TEST_F(ServerFixture, FramesSplitAcrossWritesArriveWholeAndInOrder) {
  auto s = connect();
  Bytes stream;
  for (uint32_t i = 1; i <= 3; ++i) {
    auto f = encodeFrame(Kind::settingsState, i, i, Bytes(100'000 * i, uint8_t(i)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Odd-sized writes cut headers and bodies at arbitrary places.
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min<size_t>(7919, stream.size() - at);
    asio::write(s, asio::buffer(stream.data() + at, n));
    at += n;
  }
  ASSERT_TRUE(waitFrames(3));
  std::lock_guard guard(lock);
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(i, frames[i - 1].id);
    EXPECT_EQ(Bytes(100'000 * i, uint8_t(i)), frames[i - 1].body);
  }
}

TEST_F(ServerFixture, BadHeaderClosesAfterTheFramesBeforeIt) {
  auto s = connect();
  Bytes chunk = encodeFrame(Kind::hello, 5, 1, toBytes("{}"));
  Bytes bad = encodeFrame(Kind::hello, 6, 2, {});
  bad[6] = 2;  // version 2
  chunk.insert(chunk.end(), bad.begin(), bad.end());
  asio::write(s, asio::buffer(chunk));
  ASSERT_TRUE(waitFrames(1));
  EXPECT_TRUE(closedWithin(s));
  std::lock_guard guard(lock);
  EXPECT_EQ(1u, frames.size());
}

TEST_F(ServerFixture, SequenceNumbersCountFromOne) {
  auto s = connect();
  auto hello = encodeFrame(Kind::hello, 11, 1, toBytes("{}"));
  asio::write(s, asio::buffer(hello));
  asio::write(s, asio::buffer(hello));
  Frame a = readFrame(s), b = readFrame(s);
  EXPECT_EQ(rawValue(Kind::welcome), a.kind);
  EXPECT_EQ(11u, a.id);
  EXPECT_EQ(1u, a.sequence);
  EXPECT_EQ(2u, b.sequence);
}

TEST_F(ServerFixture, ClientThatDoesNotReadIsCutPastTheBacklog) {
  auto s = connect();
  asio::write(s, asio::buffer(encodeFrame(Kind::settingsState, 1, 1, {})));
  ASSERT_TRUE(waitFrames(1));
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(lock);
    client = lastClient;
  }
  Bytes body(1 << 20, 0x55);
  int sent = 0;
  for (; sent < 200 && !client->isClosed(); ++sent) {
    EXPECT_LE(client->pendingSendBytes(), kMaxSendBacklog);
    client->send(Kind::castVideo, 0, body);
    usleep(2000);
  }
  EXPECT_TRUE(eventually([&] { return client->isClosed(); })) << "sent " << sent;
  EXPECT_LT(sent, 200);
  // Sends after the close are dropped without effect.
  client->send(Kind::castVideo, 0, body);
}

TEST_F(ServerFixture, OversizedBodyCancelsWithoutAnErrorFrame) {
  auto s = connect();
  asio::write(s, asio::buffer(encodeFrame(Kind::settingsState, 1, 1, {})));
  ASSERT_TRUE(waitFrames(1));
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(lock);
    client = lastClient;
  }
  client->send(Kind::castVideo, 0, Bytes(kMaxFrameBody, 1));  // exactly 4 MiB: sent
  Frame f = readFrame(s);
  EXPECT_EQ(kMaxFrameBody, f.body.size());
  client->send(Kind::castVideo, 0, Bytes(kMaxFrameBody + 1, 1));
  EXPECT_TRUE(closedWithin(s));
  // The socket's end may reach the peer before the client records its close.
  EXPECT_TRUE(eventually([&] { return client->isClosed(); }));
}

TEST_F(ServerFixture, DisplayVideoIsDroppedWhenCongested) {
  auto s = connect();
  asio::write(s, asio::buffer(encodeFrame(Kind::settingsState, 1, 1, {})));
  ASSERT_TRUE(waitFrames(1));
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(lock);
    client = lastClient;
  }
  EXPECT_TRUE(client->sendDisplayVideo(3, Bytes(1000, 0)));
  // Fill the backlog without reading, until video is refused; the client stays open.
  // Refusal comes only once a full backlog was taken (the writer may drain
  // some of it into the socket meanwhile, so the backlog is not read after).
  bool refused = false;
  int64_t taken = 0;
  for (int i = 0; i < 400 && !refused; ++i) {
    refused = !client->sendDisplayVideo(3, Bytes(65536, 0));
    if (!refused) taken += 65536;
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(taken, kDisplayVideoBacklog);
  EXPECT_FALSE(client->isClosed());
  EXPECT_FALSE(client->sendDisplayVideo(3, Bytes(kMaxFrameBody + 1, 0)));
}

TEST_F(ServerFixture, ThirtyThirdClientIsRefusedUntilOneLeaves) {
  std::vector<tcp::socket> peers;
  for (size_t i = 0; i < kMaxClients; ++i) peers.push_back(connect());
  // Every accepted peer answers a hello, so all 32 are in the table.
  for (auto& p : peers) {
    asio::write(p, asio::buffer(encodeFrame(Kind::hello, 1, 1, {})));
    EXPECT_EQ(rawValue(Kind::welcome), readFrame(p).kind);
  }
  auto extra = connect();
  EXPECT_TRUE(closedWithin(extra));
  peers.pop_back();  // one leaves
  // Its place is free once the server has seen it go.
  ASSERT_TRUE(eventually([&] {
    auto next = connect();
    return welcomed(next);
  }));
}

TEST_F(ServerFixture, PeerOfAnotherUserIsTurnedAway) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  uint16_t port = server->port();
  // Made before the fork: the child of this many-threaded program must not
  // allocate (a lock held by another thread at the fork stays taken there).
  auto hello = encodeFrame(Kind::hello, 1, 1, {});
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    if (write(fd, hello.data(), hello.size()) < 0) _exit(5);
    char byte;
    ssize_t n = read(fd, &byte, 1);  // the end of the stream, no welcome
    _exit(n == 0 || n < 0 ? 0 : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::lock_guard guard(lock);
  EXPECT_TRUE(frames.empty());
}

TEST(ServerLoopback, OnlyLoopbackAddressesCount) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (auto c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", true}, Case{"::1", true},
                 Case{"::ffff:127.0.0.1", false}, Case{"10.0.0.1", false}, Case{"fe80::1", false}}) {
    EXPECT_EQ(c.loopback, Server::isLoopback({asio::ip::make_address(c.address), 1})) << c.address;
  }
}
