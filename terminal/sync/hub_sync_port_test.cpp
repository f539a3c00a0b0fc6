// The hub as the sync host sees it: joins through HubPort with the host's
// ClientQueue, frames in through its ClientSender, the status summary, and
// the live backend as the host's BackendConnection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/fake_terminal_service.hpp"
#include "terminal/protocol/frame_codec.hpp"
#include "terminal/sync/hub_sync_port.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace gen = pelk_proto::generated;
namespace sync = ombrel_tmux_sync;

TEST(HubSyncPort, JoinsHeadsetsThroughTheHostsQueues) {
  pelk_bridge::fake::TempDir dir;
  const auto socket = dir / "terminal.sock";
  pelk_bridge::fake::FakeTerminalService service(socket);

  auto backend = pelk_bridge::hub::connect_backend("main", socket);
  ASSERT_TRUE(backend) << backend.error().text();
  auto created = backend.value()->request("screen.create", {{"workspace", "ws_k7_0"}}, "pelk-0123");
  ASSERT_TRUE(created);
  EXPECT_EQ(service.requests_of("screen.create").at(0)["idempotency_key"], "pelk-0123");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto port = pelk_bridge::hub::start_sync_hub(io.get_executor(), std::move(backend.value()), sync::host::HubSettings{});
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(port.value()->session_name(), "main");

  auto joined = port.value()->join("quest", 8192);
  EXPECT_EQ(joined.client, 1u);
  // The host's writer pops encoded frames; the topology comes once the hub
  // has read the service's snapshot (a stats frame may come before it).
  bool topology = false;
  for (int i = 0; i < 8 && !topology; ++i) {
    std::promise<std::optional<sync::hub::SharedFrame>> next;
    asio::co_spawn(io, joined.queue->pop(),
                   [&](std::exception_ptr, std::optional<sync::hub::SharedFrame> f) { next.set_value(f); });
    auto frame = next.get_future().get();
    ASSERT_TRUE(frame && *frame);
    auto decoded = pelk_proto::framing::decode_frame(**frame);
    ASSERT_TRUE(decoded);
    topology = decoded.value().frame.has_topology();
  }
  EXPECT_TRUE(topology);

  gen::Frame ping;
  ping.mutable_ping()->set_nonce(9);
  joined.sender->send(ping);
  std::promise<sync::hub::HubStatus> status;
  asio::co_spawn(io, port.value()->status(), [&](std::exception_ptr, sync::hub::HubStatus s) { status.set_value(s); });
  auto summary = status.get_future().get();
  EXPECT_EQ(summary.session, "main");
  EXPECT_EQ(summary.headsets, std::vector<std::string>{"quest"});
  EXPECT_EQ(summary.screens, 2u);

  // Leaving ends the queue once its frames are taken.
  joined.sender.reset();
  std::promise<bool> ended;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (co_await joined.queue->pop()) {
    }
    ended.set_value(true);
  }, asio::detached);
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);

  io.stop();
  runner.join();
}

}  // namespace
