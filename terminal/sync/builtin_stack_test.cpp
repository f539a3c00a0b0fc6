// The whole road with the system's own parts: the sync host starts the
// terminal service over a real ombrel-tmux and the hub; a headset pairs by
// code over TLS, sees the topology, attaches a terminal and types into it.
#include <cstdio>

#include "terminal/multiplexer/commands.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

using namespace sync_test;
namespace host = ombrel_tmux_sync::host;

namespace {

std::string row_text(const gen::Rows& rows) {
  std::string out;
  for (const auto& row : rows.dirty())
    for (const auto& run : row.runs()) out += run.text();
  return out;
}

// Reads frames until one satisfies `want` (or the time is up).
template <class F>
std::optional<gen::Frame> read_until(Headset& h, F want, std::chrono::milliseconds limit = 15000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = h.read(1000ms);
    if (f && want(*f)) return f;
  }
  return std::nullopt;
}

// The names of the tmux server's sessions, one a line.
std::string session_names(const std::string& socket) {
  std::string command = "'" + std::string(OMBREL_BIN_DIR) + "/ombrel-tmux' -S '" + socket +
                        "' list-sessions -F '#{session_name}' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

TEST(BuiltinStackTest, AHeadsetPairsWatchesAndTypesIntoARealTerminal) {
  TempDir dir;
  ::setenv("OMBREL_TMUX_BINARY", (std::string(OMBREL_BIN_DIR) + "/ombrel-tmux").c_str(), 1);
  host::Config config;
  config.state_dir = dir / "state";
  config.session = "main";
  config.tmux_socket = dir / "tmux.sock";
  config.port = 0;
  const fs::path control = dir / "ctl.sock";

  std::mutex lock;
  std::optional<host::RunInfo> info;
  std::optional<std::string> ended;
  {
    Runtime rt;
    asio::co_spawn(
        rt.context,
        host::run(config, control, host::builtin_terminal_stack(),
                  [&](const host::RunInfo& i) {
                    std::lock_guard guard(lock);
                    info = i;
                  }),
        [&](std::exception_ptr, ombrel_tmux_sync::SyncError e) {
          std::lock_guard guard(lock);
          ended = e.text();
        });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(lock);
      return info.has_value() || ended.has_value();
    }, 20000ms));
    {
      std::lock_guard guard(lock);
      ASSERT_FALSE(ended) << *ended;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(info->listen.substr(info->listen.rfind(':') + 1)));

    Headset h(port);
    h.hello("", "246810", "Quest");
    auto waiting = h.read();
    ASSERT_TRUE(waiting && waiting->has_welcome());
    ControlClient c(control);
    ASSERT_TRUE(eventually([&] { return c.ask_json(R"({"cmd":"waiting"})")["waiting"] == 1; }));
    ASSERT_TRUE(c.ask_json(R"({"cmd":"approve","code":"246810"})")["ok"].get<bool>());
    auto welcome = h.read();
    ASSERT_TRUE(welcome && welcome->welcome().paired());
    const std::string token = welcome->welcome().token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(welcome->welcome().session_name(), "main");

    auto topology = read_until(h, [](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
    ASSERT_TRUE(topology) << "the host made the empty session's first screen";
    // That first session carries the name the host was set up for, not a number of tmux's.
    EXPECT_EQ(session_names(config.tmux_socket->string()), "main\n");
    const std::uint32_t terminal = topology->topology().terminals(0).id();

    gen::Frame attach;
    attach.mutable_attach_terminal()->set_terminal(terminal);
    h.send(attach);
    ASSERT_TRUE(read_until(h, [&](const gen::Frame& f) { return f.has_rows() && f.rows().terminal() == terminal; }));

    gen::Frame input;
    input.mutable_input()->set_terminal(terminal);
    input.mutable_input()->set_text("echo ombrel-$((6*7))\r");
    h.send(input);
    auto echoed = read_until(h, [&](const gen::Frame& f) {
      return f.has_rows() && row_text(f.rows()).find("ombrel-42") != std::string::npos;
    });
    EXPECT_TRUE(echoed) << "the typed command's output comes back as rows";

    auto status = c.ask_json(R"({"cmd":"status"})");
    EXPECT_EQ(status["session"], "main");
    EXPECT_EQ(status["headsets"].size(), 1u);
    EXPECT_GE(status["screens"].get<int>(), 1);

    // The token opens the next connection at once.
    Headset again(port);
    again.hello(token, "");
    auto back = again.read();
    ASSERT_TRUE(back && back->has_welcome());
    EXPECT_TRUE(back->welcome().paired());
  }
  // Stop the private tmux server.
  pelk_tmux::control::Tmux tmux;
  tmux.executable = std::string(OMBREL_BIN_DIR) + "/ombrel-tmux";
  tmux.socket = pelk_tmux::control::Tmux::SocketPath{config.tmux_socket.value()};
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await tmux.oneshot(pelk_tmux::control::Cmd("kill-server")); },
                 asio::detached);
  io.run_for(10s);
}
