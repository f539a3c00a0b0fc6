// The hub over the real terminal service and a private ombrel-tmux server,
// with two in-process headsets decoding their frames.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "terminal/hub/hub.hpp"
#include "terminal/hub/hub_test_support.hpp"
#include "terminal/hub/live_terminal.hpp"
#include "tests/support/tmux_server.hpp"
#include "terminal/service/server_protocol.hpp"

namespace {

using namespace pelk_bridge;
using namespace std::chrono_literals;
using fake::Headset;
using pelk_tmux::control::Cmd;
namespace gen = pelk_proto::generated;
namespace asio = boost::asio;

// The terminal service in front of a tmux server with one session.
struct RealService {
  mux_test::Server tmux;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<pelk_tmux::server::Facade> facade;
  std::thread thread;
  std::filesystem::path socket;

  RealService() {
    tmux.must(Cmd("new-session").args({"-d", "-s", "main", "-x", "80", "-y", "24"}));
    socket = tmux.dir() / "state" / "terminals.sock";
    start();
  }
  void start() {
    pelk_tmux::server::Config config;
    config.tmux = tmux.tmux;
    config.socket = socket;
    config.store_path = tmux.dir() / "state" / "terminals" / "state.json";
    std::error_code ec;
    std::string message;
    io = std::make_unique<asio::io_context>();
    facade = pelk_tmux::server::Facade::start(io->get_executor(), config, ec, message);
    if (!facade) throw std::runtime_error(message);
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  // Like the end of a host run: the runtime and every connection on it go.
  void stop() {
    io->stop();
    thread.join();
    facade.reset();
    io.reset();
  }
  ~RealService() {
    if (thread.joinable()) stop();
  }
};

// The hub's runtime on a thread of its own, stopped when the test ends.
struct RunningIo {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~RunningIo() {
    io.stop();
    runner.join();
  }
};

bool attach_state_is(const gen::Frame& f, int status) { return f.has_attach_state() && f.attach_state().status() == status; }

bool shows(Headset& h, std::uint32_t terminal, const std::string& text) {
  auto it = h.screens.find(terminal);
  if (it == h.screens.end()) return false;
  for (std::size_t row = 0; row < it->second.size(); ++row)
    if (h.row_text(terminal, row).find(text) != std::string::npos) return true;
  return false;
}

// The service's own hub reaches a terminal service of the same process
// without a socket: render items and input travel as values, items straight
// to the hub and input started without waiting.
std::unique_ptr<raw::LocalLink> link_in_process(const std::filesystem::path& socket,
                                                std::function<void(std::optional<nlohmann::json>)> deliver) {
  struct Link : raw::LocalLink {
    std::shared_ptr<pelk_tmux::server::LocalConnection> connection;
    bool send(nlohmann::json request) override { return connection->send(std::move(request)); }
    void close() override { connection->close(); }
  };
  auto core = pelk_tmux::server::core_serving(socket);
  if (!core) return nullptr;
  auto link = std::make_unique<Link>();
  link->connection = pelk_tmux::server::LocalConnection::open(std::move(core), std::move(deliver));
  return link;
}

// Over the socket, and over the link inside the process.
class HubWithTerminalService : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) raw::set_local_connector(link_in_process);
  }
  void TearDown() override { raw::set_local_connector(nullptr); }
};

INSTANTIATE_TEST_SUITE_P(Links, HubWithTerminalService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InProcess" : "Socket"; });

TEST_P(HubWithTerminalService, HeadsetsWatchAndTypeIntoRealTerminals) {
  RealService service;
  std::mutex lock;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> warnings;
  hub::set_diagnostic_sink([&](hub::Level, std::string_view m, const hub::Fields&) {
    std::lock_guard guard(lock);
    warnings.emplace_back(std::string(m), std::chrono::steady_clock::now());
  });
  struct Unhook {
    ~Unhook() { hub::set_diagnostic_sink(nullptr); }
  } unhook;
  RunningIo running;
  asio::io_context& io = running.io;

  auto backend = live::LiveTerminal::connect("main", service.socket);
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_EQ(backend.value()->session_name(), "main");
  auto started = hub::Hub::start(io.get_executor(), backend.value(), hub::HubConfig{});
  ASSERT_TRUE(started);
  hub::Hub hub = started.value();

  auto one = std::make_unique<Headset>(hub.join("one", 8192));
  auto topology = one->wait([](auto& f) { return f.has_topology() && f.topology().terminals_size() > 0; }, ombrel::testing::kPatience);
  ASSERT_TRUE(topology);
  const std::uint32_t term = topology->topology().terminals(0).id();

  // attach: attaching, then the full screen and cursor, then attached.
  one->attach(term);
  auto attaching = one->wait([](auto& f) { return f.has_attach_state(); });
  ASSERT_TRUE(attaching);
  EXPECT_EQ(attaching->attach_state().status(), 0);
  const std::size_t before = one->frames.size();
  ASSERT_TRUE(one->wait([](auto& f) { return attach_state_is(f, 1); }, ombrel::testing::kPatience));
  std::vector<gen::Frame::PayloadCase> kinds;
  for (std::size_t i = before; i < one->frames.size(); ++i)
    if (!one->frames[i].frame.has_stats() && !one->frames[i].frame.has_checksum())
      kinds.push_back(one->frames[i].frame.payload_case());
  ASSERT_EQ(kinds, (std::vector<gen::Frame::PayloadCase>{gen::Frame::kRows, gen::Frame::kCursor, gen::Frame::kAttachState}));
  for (std::size_t i = before; i < one->frames.size(); ++i)
    if (one->frames[i].frame.has_rows()) {
      EXPECT_EQ(one->frames[i].frame.rows().generation(), 1u);
      EXPECT_EQ(one->frames[i].frame.rows().sequence(), 1u);
      EXPECT_TRUE(one->frames[i].frame.rows().full_reset());
    }

  // A second headset watches the same terminal.
  auto two = std::make_unique<Headset>(hub.join("two", 8192));
  ASSERT_TRUE(two->wait_kind(gen::Frame::kTopology));
  two->attach(term);
  ASSERT_TRUE(two->wait([](auto& f) { return attach_state_is(f, 1); }, ombrel::testing::kPatience));

  // Typing shows up as a patch with the command's output.
  gen::Frame input;
  input.mutable_input()->set_terminal(term);
  input.mutable_input()->set_text("echo hi\n");
  one->send(input);
  auto line_hi = [&] {
    for (std::size_t row = 0; row < one->screens[term].size(); ++row) {
      std::string text = one->row_text(term, row);
      text.erase(text.find_last_not_of(' ') + 1);
      if (text == "hi") return true;
    }
    return false;
  };
  ASSERT_TRUE(one->wait([&](auto& f) { return f.has_rows() && !f.rows().full_reset() && line_hi(); }, ombrel::testing::kPatience));
  ASSERT_TRUE(two->wait([&](auto&) { return shows(*two, term, "echo hi"); }, ombrel::testing::kPatience));

  // Keys sent back to back reach the terminal in the order they were sent.
  const std::string typed = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (char c : typed) {
    gen::Frame key;
    key.mutable_input()->set_terminal(term);
    key.mutable_input()->set_text(std::string(1, c));
    one->send(key);
  }
  ASSERT_TRUE(one->wait([&](auto&) { return shows(*one, term, typed); }, ombrel::testing::kPatience));
  gen::Frame clear;
  clear.mutable_input()->set_terminal(term);
  clear.mutable_input()->mutable_keys()->Add()->set_key("c");
  clear.mutable_input()->mutable_keys(0)->set_mods(2);
  one->send(clear);

  // Checksums every 2 s equal the sum of each headset's rebuilt screen.
  ASSERT_TRUE(one->wait_kind(gen::Frame::kChecksum, ombrel::testing::kPatience));
  ASSERT_TRUE(one->wait_kind(gen::Frame::kChecksum, ombrel::testing::kPatience));
  EXPECT_GE(one->checksums_matched, 2);
  EXPECT_EQ(one->checksums_failed, 0);
  ASSERT_TRUE(two->wait_kind(gen::Frame::kChecksum, ombrel::testing::kPatience));
  EXPECT_EQ(two->checksums_failed, 0);

  // A headset that never drains is dropped; the others go on.
  auto slow = std::make_unique<Headset>(hub.join("slow", 4));
  slow->attach(term);
  input.mutable_input()->set_text("echo more\n");
  one->send(input);
  const auto deadline = std::chrono::steady_clock::now() + ombrel::testing::kPatience;
  while (!slow->joined.queue->ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (slow->joined.queue->size() == 4) {
      // Full: the next frame for it drops it. Keep the pane busy.
      one->send(input);
      std::this_thread::sleep_for(100ms);
      while (slow->joined.queue->try_pop()) {
      }
    }
  }
  EXPECT_TRUE(slow->joined.queue->ended());

  // Killing a watched pane: a new topology, then "terminal closed".
  service.tmux.must(Cmd("new-window").args({"-d", "-t", "main"}));
  auto grown = one->wait([](auto& f) { return f.has_topology() && f.topology().terminals_size() > 1; }, ombrel::testing::kPatience);
  ASSERT_TRUE(grown);
  std::uint32_t second = 0;
  std::string second_id;
  for (const auto& t : grown->topology().terminals())
    if (t.id() != term) second = t.id(), second_id = t.backend_id();
  ASSERT_NE(second, 0u);
  one->attach(second);
  ASSERT_TRUE(one->wait([&](auto& f) { return attach_state_is(f, 1) && f.attach_state().terminal() == second; }, ombrel::testing::kPatience));
  const std::string pane = "%" + second_id.substr(second_id.rfind('_') + 1);
  service.tmux.must(Cmd("kill-pane").args({"-t", pane}));
  const std::size_t mark = one->frames.size();
  auto closed = one->wait([&](auto& f) { return f.has_attach_state() && f.attach_state().terminal() == second &&
                                                 f.attach_state().status() == 3; }, ombrel::testing::kPatience);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->attach_state().message(), "terminal closed");
  bool topology_before = false;
  for (std::size_t i = mark; i < one->frames.size(); ++i) topology_before |= one->frames[i].frame.has_topology();
  EXPECT_TRUE(topology_before);

  // The terminal service restarts: the events stream is opened again after
  // about a second and the hub follows later changes.
  const auto stopped = std::chrono::steady_clock::now();
  service.stop();
  std::this_thread::sleep_for(300ms);
  service.start();
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    std::lock_guard guard(lock);
    for (auto& [message, when] : warnings)
      if ((message == "session events failed; reconnecting" || message == "session events ended; reconnecting") &&
          when >= stopped)
        return true;
    return false;
  }));
  service.tmux.must(Cmd("rename-window").args({"-t", "main", "renamed"}));
  ASSERT_TRUE(one->wait([](auto& f) {
    if (!f.has_topology()) return false;
    for (const auto& s : f.topology().screens()) {
      if (s.title() == "renamed") return true;
    }
    return false;
  }, ombrel::testing::kPatience));
}

// Key presses the terminal service cannot translate each fail with their own
// "unknown key" error; a key the pane cannot take (every modifier bit set)
// is dropped by tmux; the good keys around them reach the pane in order.
TEST_P(HubWithTerminalService, EachBadKeyPressFailsOnItsOwnAndTheGoodOnesArrive) {
  RealService service;
  std::mutex lock;
  std::vector<std::string> failures;
  hub::set_diagnostic_sink([&](hub::Level, std::string_view m, const hub::Fields& fields) {
    if (m != "input failed") return;
    std::lock_guard guard(lock);
    for (const auto& [name, value] : fields)
      if (name == "error") failures.push_back(value);
  });
  struct Unhook {
    ~Unhook() { hub::set_diagnostic_sink(nullptr); }
  } unhook;
  RunningIo running;
  asio::io_context& io = running.io;
  auto backend = live::LiveTerminal::connect("main", service.socket);
  ASSERT_TRUE(backend) << backend.error().message();
  auto started = hub::Hub::start(io.get_executor(), backend.value(), hub::HubConfig{});
  ASSERT_TRUE(started);
  hub::Hub hub = started.value();
  Headset one(hub.join("one", 8192));
  auto topology = one.wait([](auto& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
  ASSERT_TRUE(topology);
  const std::uint32_t term = topology->topology().terminals(0).id();
  const auto received = service.tmux.dir() / "keys.txt";
  auto type = [&](const std::string& text) {
    gen::Frame f;
    f.mutable_input()->set_terminal(term);
    f.mutable_input()->set_text(text);
    one.send(f);
  };
  auto press = [&](std::vector<std::pair<std::string, std::uint32_t>> presses) {
    gen::Frame f;
    f.mutable_input()->set_terminal(term);
    for (auto& [key, mods] : presses) {
      auto* p = f.mutable_input()->add_keys();
      p->set_key(key);
      p->set_mods(mods);
    }
    one.send(f);
  };
  type("stty raw -echo; cat > " + received.string() + "\r");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return std::filesystem::exists(received); }));
  const std::vector<std::string> unknown = {"", "NoSuchKey", std::string(100000, 'k'), std::string("\0x", 2),
                                            "C-", "F99", "-t", "\\;"};
  press({{"a", 0}});
  for (const auto& key : unknown) press({{key, 0}});
  press({{"b", 0}, {"NoSuchKey", 0}, {"c", 0}});
  press({{"Enter", 0xffffffffu}});
  press({{";", 0}, {"Enter", 0}, {"d", 0}});
  auto contents = [&] {
    std::ifstream in(received);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(ombrel::testing::eventually([&] { return contents().size() >= 4; })) << contents();
  EXPECT_EQ(contents(), "a;\rd");
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    std::lock_guard guard(lock);
    return failures.size() >= unknown.size() + 1;
  }));
  std::lock_guard guard(lock);
  ASSERT_EQ(failures.size(), unknown.size() + 1);
  for (const auto& failure : failures) EXPECT_NE(failure.find("unknown key"), std::string::npos) << failure;
  EXPECT_NE(failures.back().find("nosuchkey"), std::string::npos) << failures.back();
}

}  // namespace
