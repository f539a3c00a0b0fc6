// One run of the sync host with stand-ins for the terminal service and hub,
// the worker's restart delays, and the four entry points.
#include "tests/support/free_port.hpp"
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/private_file.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/sync/ombrel_tmux_sync.h"
#include "terminal/sync/state_dir.hpp"
#include "terminal/sync/worker.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

using namespace sync_test;
namespace host = ombrel_tmux_sync::host;
namespace worker = ombrel_tmux_sync::macos;

namespace {

std::uint16_t free_port() { return ombrel::testing::freePort(); }

struct HostRun {
  TempDir dir;
  Runtime rt;
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  host::Config config;
  fs::path control;
  std::mutex lock;
  std::optional<host::RunInfo> info;
  std::optional<std::string> ended;

  // The runtime's thread writes `info` and `ended`: stop it before they go.
  ~HostRun() { rt.stop(); }

  HostRun() {
    config.state_dir = dir / "state";
    config.session = "main";
    config.port = 0;
    control = dir / "ctl.sock";
  }
  void start(std::shared_ptr<host::TerminalStack> with = nullptr, bool use_given = false) {
    auto s = use_given ? with : std::shared_ptr<host::TerminalStack>(stack);
    asio::co_spawn(
        rt.context,
        host::run(config, control, s,
                  [this](const host::RunInfo& i) {
                    std::lock_guard guard(lock);
                    info = i;
                  }),
        [this](std::exception_ptr, ombrel_tmux_sync::SyncError e) {
          std::lock_guard guard(lock);
          ended = e.text();
        });
  }
  std::optional<std::string> end_text() {
    std::lock_guard guard(lock);
    return ended;
  }
  std::optional<host::RunInfo> run_info() {
    std::lock_guard guard(lock);
    return info;
  }
  std::uint16_t port() {
    auto i = run_info();
    return static_cast<std::uint16_t>(std::stoi(i->listen.substr(i->listen.rfind(':') + 1)));
  }
};

}  // namespace

TEST(HostTest, ARunServesHeadsetsAndTheDesktopApp) {
  HostRun run;
  run.start();
  ASSERT_TRUE(eventually([&] { return run.run_info() && fs::exists(run.control); }));
  auto info = *run.run_info();
  EXPECT_EQ(info.listen.rfind("127.0.0.1:", 0), 0u);
  std::string cert;
  ombrel::readFile(run.config.state_dir / "cert.der", cert);
  EXPECT_EQ(info.fingerprint, ombrel_tmux_sync::state::sha256_hex(cert));
  struct stat st{};
  ::stat(run.config.state_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The terminal service was asked for with the built-in settings.
  ASSERT_EQ(run.stack->configs.size(), 1u);
  const auto& service = run.stack->configs[0];
  EXPECT_EQ(service.socket, run.config.state_dir / "terminals.sock");
  EXPECT_EQ(info.terminal_socket, service.socket);
  EXPECT_EQ(service.session, "main");
  EXPECT_EQ(service.store, run.config.state_dir / "terminals" / "state.json");
  EXPECT_EQ(service.filters, run.config.state_dir / "terminals" / "filters.json");
  EXPECT_EQ(service.default_columns, 120);
  EXPECT_EQ(service.default_rows, 36);
  EXPECT_TRUE(fs::exists(run.config.state_dir / "terminals" / "tmux.conf"));
  ASSERT_EQ(run.stack->requests.size(), 1u) << "a session with screens gets none created";
  EXPECT_EQ(run.stack->requests[0].op, "session.snapshot");

  // A headset pairs by code approved over the control socket.
  Headset h(run.port());
  h.hello("", "987654", "Quest");
  auto waiting = h.read();
  ASSERT_TRUE(waiting && waiting->has_welcome());
  EXPECT_EQ(waiting->welcome().server(), "ombrel-tmux-sync/0.2.0");
  EXPECT_EQ(waiting->welcome().session_name(), "main");
  ControlClient c(run.control);
  ASSERT_TRUE(eventually([&] { return c.ask_json(R"({"cmd":"waiting"})")["waiting"] == 1; }));
  auto approved = c.ask_json(R"({"cmd":"approve","code":"987654"})");
  ASSERT_TRUE(approved["ok"].get<bool>());
  auto welcome = h.read();
  ASSERT_TRUE(welcome && welcome->welcome().paired());
  EXPECT_EQ(welcome->welcome().token().size(), 64u);
  ASSERT_TRUE(eventually([&] { return c.ask_json(R"({"cmd":"status"})")["headsets"].size() == 1; }));
  auto status = c.ask_json(R"({"cmd":"status"})");
  EXPECT_EQ(status["headsets"][0], approved["device"]["id"]);
  EXPECT_EQ(status["listen"], info.listen);
  EXPECT_EQ(status["fingerprint"], info.fingerprint);
  EXPECT_EQ(status["session"], "main");
  EXPECT_FALSE(run.end_text());
}

TEST(HostTest, AnEmptySessionGetsItsFirstScreen) {
  HostRun run;
  run.stack->screens = nlohmann::json::array();
  run.start();
  ASSERT_TRUE(eventually([&] { return run.run_info().has_value(); }));
  ASSERT_EQ(run.stack->requests.size(), 2u);
  EXPECT_EQ(run.stack->requests[1].op, "screen.create");
  EXPECT_EQ(run.stack->requests[1].params, "{}");
  const std::string key = run.stack->requests[1].key;
  EXPECT_EQ(key.size(), 5u + 32u);
  EXPECT_EQ(key.rfind("pelk-", 0), 0u);
}

// A headset handed over in the process (the link relay's channel) waits to
// pair listed from where its own connection came, or from the link relay
// when that is not known.
TEST(HostTest, AHandedOverHeadsetIsListedFromItsOwnAddress) {
  HostRun run;
  run.start();
  ASSERT_TRUE(eventually([&] { return run.run_info() && fs::exists(run.control); }));
  struct Case {
    std::string peer, listed;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:50123", "192.168.1.20:50123"},
      {"[fd00::5]:40000", "[fd00::5]:40000"},
      {"", "the link relay"},
  };
  ControlClient c(run.control);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.listed);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_TRUE(host::hand_over(ends[1], k.peer));
    Headset h(Headset::Descriptor{ends[0]});
    h.hello("", "246810", "Quest");
    auto waiting = h.read();
    ASSERT_TRUE(waiting && waiting->has_welcome());
    EXPECT_FALSE(waiting->welcome().paired());
    nlohmann::json pending;
    ASSERT_TRUE(eventually([&] {
      pending = c.ask_json(R"({"cmd":"status"})")["pending"];
      return pending.size() == 1;
    }));
    EXPECT_EQ(pending[0]["peer"], k.listed);
    EXPECT_EQ(c.ask_json(R"({"cmd":"reject"})")["rejected"], 1);
  }
}

TEST(HostTest, StartFailuresEndTheRunWithTheirStep) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const auto busy = taken.local_endpoint().port();
  {
    HostRun run;
    run.config.port = busy;
    run.start();
    ASSERT_TRUE(eventually([&] { return run.end_text().has_value(); }));
    EXPECT_EQ(*run.end_text(), "listening for terminals on port " + std::to_string(busy) + ": Address already in use");
    EXPECT_TRUE(run.stack->configs.empty()) << "nothing else was started";
  }
  {
    HostRun run;
    run.start(nullptr, true);
    ASSERT_TRUE(eventually([&] { return run.end_text().has_value(); }));
    EXPECT_EQ(*run.end_text(), std::string("starting the terminal service: ") + host::kStackMissing);
  }
  {
    HostRun run;
    run.stack->fail_connect = true;
    run.start();
    ASSERT_TRUE(eventually([&] { return run.end_text().has_value(); }));
    EXPECT_EQ(*run.end_text(), "connecting to tmux session: No such file or directory");
  }
  {
    HostRun first;
    first.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(first.control); }));
    HostRun second;
    second.control = first.control;
    second.start();
    ASSERT_TRUE(eventually([&] { return second.end_text().has_value(); }));
    EXPECT_EQ(*second.end_text(), "binding " + first.control.string() + ": already listening at " + first.control.string());
    ControlClient c(first.control);
    EXPECT_EQ(c.ask(R"({"cmd":"waiting"})"), R"({"ok":true,"waiting":0})") << "the first keeps serving";
  }
  {
    HostRun run;
    ombrel::writeAtomic(run.dir / "file", "x");
    run.config.state_dir = run.dir / "file" / "state";
    run.start();
    ASSERT_TRUE(eventually([&] { return run.end_text().has_value(); }));
    EXPECT_EQ(*run.end_text(), "Not a directory");
  }
}

TEST(ServiceConfigTest, TmuxExecutableSocketEnvironmentAndFolder) {
  TempDir dir;
  ::unsetenv("OMBREL_TMUX_BINARY");
  ::unsetenv("PELK_TMUX");
  auto plain = host::service_config(std::nullopt, std::nullopt, dir.path(), "main");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->tmux.executable, fs::path("tmux")) << "nothing beside the test program";
  ASSERT_TRUE(std::holds_alternative<pelk_tmux::control::Tmux::SocketName>(plain->tmux.socket));
  EXPECT_EQ(std::get<pelk_tmux::control::Tmux::SocketName>(plain->tmux.socket).name, "ombrel");
  EXPECT_EQ(plain->tmux.configuration, dir / "terminals" / "tmux.conf");
  EXPECT_EQ(plain->tmux.environment_removals, pelk_tmux::harness_env());

  ::setenv("PELK_TMUX", "/opt/pelk-tmux", 1);
  EXPECT_EQ(host::service_config(std::nullopt, std::nullopt, dir.path(), "main")->tmux.executable, fs::path("/opt/pelk-tmux"));
  ::setenv("OMBREL_TMUX_BINARY", "/opt/ombrel-tmux", 1);
  EXPECT_EQ(host::service_config(std::nullopt, std::nullopt, dir.path(), "main")->tmux.executable, fs::path("/opt/ombrel-tmux"));

  auto with_socket = host::service_config(dir / "term.sock", dir / "tmux.sock", dir.path(), "s");
  ASSERT_TRUE(with_socket);
  EXPECT_EQ(std::get<pelk_tmux::control::Tmux::SocketPath>(with_socket->tmux.socket).path, dir / "tmux.sock");
  EXPECT_EQ(with_socket->socket, dir / "term.sock");

  ::setenv("HOME", "", 1);
  EXPECT_FALSE(host::service_config(std::nullopt, std::nullopt, dir.path(), "main")->home);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(host::service_config(std::nullopt, std::nullopt, dir.path(), "main")->home, dir.path());

  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  ::setenv("LANG", "de_DE.utf8", 1);
  EXPECT_TRUE(host::service_config(std::nullopt, std::nullopt, dir.path(), "m")->tmux.environment_additions.empty());
  ::unsetenv("LANG");
  auto added = host::service_config(std::nullopt, std::nullopt, dir.path(), "m")->tmux.environment_additions;
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], std::make_pair(std::string("LANG"), std::string("en_US.UTF-8")));

  // A tmux.conf edited by the user is put back.
  const fs::path conf = dir / "terminals" / "tmux.conf";
  ombrel::writeAtomic(conf, "set -g status off\n");
  ASSERT_TRUE(host::service_config(std::nullopt, std::nullopt, dir.path(), "m"));
  std::string text;
  ombrel::readFile(conf, text);
  EXPECT_EQ(text, pelk_tmux::builtin_config());

  // The terminals folder cannot be made: the operating system's text.
  ombrel::writeAtomic(dir / "blocked", "x");
  auto blocked = host::service_config(std::nullopt, std::nullopt, dir / "blocked", "m");
  ASSERT_FALSE(blocked);
}

TEST(ServiceConfigTest, TheCommandRunsTheRealOmbrelTmux) {
  TempDir dir;
  ::setenv("OMBREL_TMUX_BINARY", (std::string(OMBREL_BIN_DIR) + "/ombrel-tmux").c_str(), 1);
  auto config = host::service_config(std::nullopt, dir / "tmux.sock", dir.path(), "main");
  ASSERT_TRUE(config);
  asio::io_context io;
  std::vector<std::string> sessions;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto made = co_await config->tmux.oneshot(pelk_tmux::control::Cmd("new-session").arg("-d").arg("-s").arg("probe"));
        if (!made) {
          failure = made.error().display();
          co_return;
        }
        auto listed = co_await config->tmux.oneshot(pelk_tmux::control::Cmd("list-sessions").arg("-F").arg("#{session_name}"));
        if (listed) sessions = listed.value();
        co_await config->tmux.oneshot(pelk_tmux::control::Cmd("kill-server"));
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(sessions, std::vector<std::string>{"probe"});
}

TEST(WorkerTest, DelaysDoubleUpToTheLimitAndResetAfterALongRun) {
  worker::Timing t;
  EXPECT_EQ(worker::next_delay(16000ms, 5s, t), 16000ms);
  EXPECT_EQ(worker::next_delay(16000ms, 60s, t), 1000ms);
  EXPECT_EQ(worker::next_delay(30000ms, 61s, t), 1000ms);

  // A host that fails at once: reports at about 0, d, 3d, 7d, then every max.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  TempDir dir;
  host::Config config;
  config.state_dir = dir.path();
  config.port = taken.local_endpoint().port();
  auto stop = std::make_shared<worker::StopSignal>();
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> reports;
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  std::thread thread([&] {
    worker::serve(config, dir / "c.sock", stop, worker::Timing{100ms, 400ms, 60s}, {}, [&](const std::string& line) {
      std::lock_guard guard(lock);
      reports.push_back(std::chrono::steady_clock::now());
      lines.push_back(line);
    });
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return reports.size() >= 6;
  }));
  stop->stop();
  thread.join();
  std::lock_guard guard(lock);
  EXPECT_EQ(lines[0], "Ombrel tmux sync: listening for terminals on port " + std::to_string(config.port) +
                          ": Address already in use");
  // The waits between reports: 0.1, 0.2, 0.4, then 0.4 s again (the limit).
  // Each is at least its delay; the last ones stay short of the 0.8 s that
  // doubling past the limit would give, with room for a busy machine.
  EXPECT_LT(std::chrono::duration<double>(reports[0] - start).count(), 0.5);
  const double delays[] = {0.1, 0.2, 0.4, 0.4, 0.4};
  for (int i = 0; i < 5; ++i) {
    double gap = std::chrono::duration<double>(reports[i + 1] - reports[i]).count();
    EXPECT_GE(gap, delays[i] - 0.005) << i;
    EXPECT_LT(gap, delays[i] + 0.35) << i;
  }
}

TEST(WorkerTest, StopEndsTheDelayAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  TempDir dir;
  host::Config config;
  config.state_dir = dir.path();
  config.port = taken.local_endpoint().port();
  auto stop = std::make_shared<worker::StopSignal>();
  std::atomic<int> reports{0};
  std::thread thread([&] {
    worker::serve(config, dir / "c.sock", stop, worker::Timing{20s, 30s, 60s}, {},
                  [&](const std::string&) { ++reports; });
  });
  ASSERT_TRUE(eventually([&] { return reports.load() == 1; }));
  auto before = std::chrono::steady_clock::now();
  stop->stop();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(EntryPointsTest, StartStopAndTheDefaultSocket) {
  TempDir dir;
  ::setenv("OMBREL_TMUX_STATE", (dir / "state").c_str(), 1);
  ::unsetenv("OMBREL_TMUX_SOCKET");
  auto stack = std::make_shared<FakeStack>();
  host::set_terminal_stack(stack);

  char* socket = ombrel_tmux_sync_socket();
  EXPECT_EQ(std::string(socket), (dir / "state" / "terminals.sock").string()) << "before any start";
  ombrel_tmux_sync_free_socket(socket);

  ombrel_tmux_sync_stop();  // nothing to stop
  const auto p1 = free_port(), p2 = free_port();
  ASSERT_TRUE(ombrel_tmux_sync_start("main", p1, "", ""));
  EXPECT_TRUE(ombrel_tmux_sync_start("other", p2, "/nowhere.sock", "scope")) << "a second start changes nothing";
  const fs::path control = dir / "state" / "tmux-sync.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(control); }));
  auto listen_of = [&] {
    for (int i = 0; i < 100; ++i) {
      try {
        ControlClient c(control);
        return c.ask_json(R"({"cmd":"status"})")["listen"].get<std::string>();
      } catch (...) {
        std::this_thread::sleep_for(20ms);
      }
    }
    return std::string();
  };
  EXPECT_EQ(listen_of(), "127.0.0.1:" + std::to_string(p1));
  EXPECT_EQ(stack->configs.at(0).socket, dir / "state" / "terminals.sock");
  EXPECT_EQ(stack->configs.at(0).session, "main");

  ombrel_tmux_sync_stop();
  EXPECT_FALSE(fs::exists(control)) << "the control socket goes with the run";
  ombrel_tmux_sync_stop();

  ASSERT_TRUE(ombrel_tmux_sync_start("main", p2, "", "my.app"));
  const fs::path scoped = ombrel_tmux_sync::state::StateDir::tmux_control_socket_in(dir / "state", "my.app");
  ASSERT_TRUE(eventually([&] { return fs::exists(scoped); }));
  ControlClient c(scoped);
  EXPECT_EQ(c.ask_json(R"({"cmd":"status"})")["listen"], "127.0.0.1:" + std::to_string(p2));
  ombrel_tmux_sync_stop();
  host::set_terminal_stack(nullptr);
}
