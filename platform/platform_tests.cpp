#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "platform/async_queue.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/process_watch.hpp"
#include "platform/tcp_listener.hpp"

using namespace ombrel::platform;
namespace asio = boost::asio;

namespace {

// A listener on an ephemeral loopback port that hands accepted sockets to a promise.
struct Accepting {
  std::shared_ptr<TcpListener> listener;
  std::promise<asio::ip::tcp::socket> accepted;
  Accepting() {
    listener = std::make_shared<TcpListener>(makeQueue("test"), asio::ip::make_address("127.0.0.1"), 0);
    std::promise<void> ready;
    listener->setStateHandler([&ready](TcpListener::State s, const boost::system::error_code&) {
      if (s == TcpListener::State::ready) ready.set_value();
    });
    listener->setNewConnectionHandler([this](asio::ip::tcp::socket s) { accepted.set_value(std::move(s)); });
    listener->start();
    ready.get_future().wait();
  }
};

}  // namespace

TEST(TcpConnection, SendCompletesInOrderAndCancelReportsOnQueue) {
  Accepting server;
  asio::io_context io;
  asio::ip::tcp::socket peer(io);
  peer.connect({asio::ip::make_address("127.0.0.1"), server.listener->port()});
  auto connection = std::make_shared<TcpConnection>(server.accepted.get_future().get(), makeQueue("conn"));

  std::promise<void> cancelled;
  connection->setStateHandler([&](TcpConnection::State s, const boost::system::error_code&) {
    if (s == TcpConnection::State::cancelled) cancelled.set_value();
  });
  connection->start();
  std::vector<int> order;
  std::mutex m;
  std::promise<void> sent;
  for (int i = 0; i < 3; ++i) {
    connection->send(std::vector<uint8_t>(1000, uint8_t(i)), [&, i](const boost::system::error_code& ec) {
      EXPECT_FALSE(ec);
      std::lock_guard lock(m);
      order.push_back(i);
      if (order.size() == 3) sent.set_value();
    });
  }
  sent.get_future().wait();
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  std::vector<uint8_t> got(3000);
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(2, got[2999]);

  connection->cancel();
  EXPECT_EQ(std::future_status::ready, cancelled.get_future().wait_for(std::chrono::seconds(5)));
  boost::system::error_code ec;
  char byte;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // the peer sees the end of the stream
}

TEST(PeerCredentials, LoopbackPeerIsThisUser) {
  Accepting server;
  asio::io_context io;
  asio::ip::tcp::socket peer(io);
  peer.connect({asio::ip::make_address("127.0.0.1"), server.listener->port()});
  auto accepted = server.accepted.get_future().get();
  auto uid = loopbackPeerUid(accepted.local_endpoint(), accepted.remote_endpoint());
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(getuid(), *uid);
}

// Who is found at the other end, per address family of the client's socket
// and of the listener, for this user and for another one (uid 65534).
TEST(PeerCredentials, FindsThePeersOwnerOnEachFamily) {
  struct Case {
    const char* listenOn;
    int clientFamily;
    const char* connectTo;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},  // a dual-stack client socket
      {"::1", AF_INET6, "::1"},
  };
  for (const auto& c : cases) {
    for (uid_t owner : {getuid(), uid_t(65534)}) {
      if (owner != getuid() && getuid() != 0) continue;  // needs root to become another user
      SCOPED_TRACE(std::string(c.connectTo) + " as uid " + std::to_string(owner));
      asio::io_context io;
      asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(c.listenOn), 0});
      uint16_t port = acceptor.local_endpoint().port();
      int keep[2];
      ASSERT_EQ(0, pipe(keep));
      pid_t child = fork();
      if (child == 0) {
        if (owner != getuid() && (setgid(owner) != 0 || setuid(owner) != 0)) _exit(3);
        int fd = socket(c.clientFamily, SOCK_STREAM, 0);
        int rc;
        if (c.clientFamily == AF_INET) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          inet_pton(AF_INET, c.connectTo, &to.sin_addr);
          rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
          sockaddr_in6 to{};
          to.sin6_family = AF_INET6;
          to.sin6_port = htons(port);
          inet_pton(AF_INET6, c.connectTo, &to.sin6_addr);
          rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        if (rc != 0) _exit(4);
        char byte;
        close(keep[1]);
        (void)!read(keep[0], &byte, 1);  // stays connected until the parent is done
        _exit(0);
      }
      close(keep[0]);
      auto accepted = acceptor.accept();
      auto uid = loopbackPeerUid(accepted.local_endpoint(), accepted.remote_endpoint());
      ASSERT_TRUE(uid.has_value());
      EXPECT_EQ(owner, *uid);
      // A peer port with no connection to us is no one's, even while some
      // socket listens on that port.
      asio::ip::tcp::acceptor bystander(io, {asio::ip::make_address(c.listenOn), 0});
      auto stranger = accepted.remote_endpoint();
      stranger.port(bystander.local_endpoint().port());
      EXPECT_FALSE(loopbackPeerUid(accepted.local_endpoint(), stranger).has_value());
      close(keep[1]);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
  }
}

TEST(AsyncQueue, DeliversInOrderThenEnds) {
  asio::io_context io;
  AsyncQueue<int> queue(io.get_executor());
  for (int i = 0; i < 5; ++i) queue.push(i);
  queue.finish();
  EXPECT_FALSE(queue.push(99));
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await queue.pop()) got.push_back(*item);
    ended = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), got);
}

TEST(ProcessExitWatch, FiresWhenTheProcessExits) {
  pid_t child = fork();
  if (child == 0) {
    usleep(100000);
    _exit(0);
  }
  std::promise<void> exited;
  auto watch = ProcessExitWatch::start(makeQueue("watch"), child, [&] { exited.set_value(); });
  ASSERT_NE(nullptr, watch);
  EXPECT_EQ(std::future_status::ready, exited.get_future().wait_for(std::chrono::seconds(5)));
  waitpid(child, nullptr, 0);
}
