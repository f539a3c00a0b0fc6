#include <gtest/gtest.h>

#include "tests/support/tmux_server.hpp"
#include "terminal/service/server_sync.hpp"

using namespace pelk_tmux::server;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
asio::awaitable<void> hold(AsyncMutex& m, std::vector<int>& order, int id, asio::steady_timer::duration d) {
  auto guard = co_await m.lock();
  order.push_back(id);
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}
asio::awaitable<void> receive_all(std::shared_ptr<Broadcast<int>::Receiver> rx, std::vector<std::string>& out) {
  for (;;) {
    auto [status, value] = co_await rx->recv();
    if (status == Broadcast<int>::Status::closed) {
      out.push_back("closed");
      co_return;
    }
    out.push_back(status == Broadcast<int>::Status::lagged ? "lagged" : std::to_string(*value));
  }
}
}  // namespace

TEST(ServiceSync, MutexServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, hold(m, order, i, 2ms), asio::detached);
  mux_test::pump(io, [&] { return order.size() == 5 && !m.locked(); }, 5s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ServiceSync, SignalRemembersOneWake) {
  asio::io_context io;
  Signal s(io.get_executor());
  s.notify();
  s.notify();
  EXPECT_TRUE(mux_test::sync(io, s.wait(1s)));
  EXPECT_FALSE(mux_test::sync(io, s.wait(10ms)));  // the two wakes were one
}

TEST(ServiceSync, BroadcastReportsLagThenGoesOn) {
  asio::io_context io;
  std::vector<std::string> got;
  {
    Broadcast<int> b(3);
    auto rx = b.subscribe(io.get_executor());
    for (int i = 1; i <= 5; ++i) b.send(i);  // 1 and 2 fall out before the receiver runs
    asio::co_spawn(io, receive_all(rx, got), asio::detached);
    mux_test::pump(io, [&] { return got.size() == 4; }, 2s);
    b.send(6);
    mux_test::pump(io, [&] { return got.size() == 5; }, 2s);
  }
  mux_test::pump(io, [&] { return got.size() == 6; }, 2s);
  EXPECT_EQ(got, (std::vector<std::string>{"lagged", "3", "4", "5", "6", "closed"}));
}
