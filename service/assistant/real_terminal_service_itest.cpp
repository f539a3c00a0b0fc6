// The terminal service client against the real terminal service socket in
// front of a real ombrel-tmux.
#include <gtest/gtest.h>

#include <thread>

#include "service/assistant/terminal_service.hpp"
#include "tests/support/fake_terminal_server.hpp"
#include "tests/support/tmux_server.hpp"
#include "terminal/service/server_protocol.hpp"

namespace ombrel::service {
namespace {

using nlohmann::json;
using pelk_tmux::control::Cmd;
using testing::Collector;
using testing::request;

struct RealService {
  mux_test::Server tmux;
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
  std::unique_ptr<pelk_tmux::server::Facade> facade;
  std::thread thread;
  std::filesystem::path socket;

  RealService() {
    tmux.must(Cmd("new-session").args({"-d", "-s", "main", "-x", "80", "-y", "24"}));
    socket = tmux.dir() / "state" / "terminals.sock";
    pelk_tmux::server::Config config;
    config.tmux = tmux.tmux;
    config.socket = socket;
    config.store_path = tmux.dir() / "state" / "terminals" / "state.json";
    std::error_code ec;
    std::string message;
    facade = pelk_tmux::server::Facade::start(io->get_executor(), config, ec, message);
    if (!facade) throw std::runtime_error(message);
    thread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(*io);
      io->run();
    });
  }
  // Ends the terminal service as the sync host does when its runtime goes:
  // the service is dropped, then the runtime with every connection's task.
  void stop() {
    if (!thread.joinable()) return;
    boost::asio::post(*io, [this] { facade.reset(); });
    testing::eventually([&] { return !std::filesystem::exists(socket); });
    io->stop();
    thread.join();
    io.reset();
  }
  ~RealService() {
    if (thread.joinable()) {
      io->stop();
      thread.join();
    }
    facade.reset();
    io.reset();
  }
};

TEST(RealTerminalService, RequestsRoundTripAndALostServiceEndsTheConnection) {
  RealService real;
  Collector out;
  testing::TempDir dir;
  auto service = TerminalService::create(TerminalEndpoint{real.socket.string()}, dir / "screenshots", out.emit());

  service->request(request("snap", "session.snapshot"));
  auto replies = out.waitFor(1, std::chrono::milliseconds(15000));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]["ok"], true) << replies[0].dump();
  ASSERT_FALSE(replies[0]["result"]["workspaces"].empty());
  std::string workspace = replies[0]["result"]["workspaces"][0]["id"];

  // A mutation with its key, forwarded with machine and session "current".
  service->request(request("rename", "workspace.rename", {{"workspace", workspace}, {"name", "Build"}}, "rename-1"));
  replies = out.waitFor(2, std::chrono::milliseconds(15000));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["id"], "rename");
  EXPECT_EQ(replies[1]["ok"], true) << replies[1].dump();

  // The terminal service's own refusal comes back unchanged.
  service->request(request("bad", "workspace.close", {{"workspace", "ws_nope_1"}}, "close-1"));
  replies = out.waitFor(3, std::chrono::milliseconds(15000));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2]["ok"], false);
  EXPECT_EQ(replies[2]["id"], "bad");

  real.stop();
  auto end = out.waitFor(4, std::chrono::milliseconds(15000));
  ASSERT_EQ(end.size(), 4u);
  EXPECT_EQ(end[3], (json{{"protocol", "pelk.terminal/2"},
                          {"type", "connection_end"},
                          {"message", "terminal provider connection closed; in-flight mutation outcomes may be unknown"}}));
  service->request(request("after", "session.snapshot"));
  end = out.waitFor(5, std::chrono::milliseconds(15000));
  ASSERT_EQ(end.size(), 5u);
  EXPECT_EQ(end[4]["error"]["code"], "ombrel.invalid_request");
}

}  // namespace
}  // namespace ombrel::service
