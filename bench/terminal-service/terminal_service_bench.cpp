// Requests per second and latency of the terminal service socket: a session
// snapshot and a mutation (one tmux command and a refresh), with 1 and 16
// clients, on a private tmux server of 10 workspaces and 40 panes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/service/server_protocol.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using pelk_tmux::control::Cmd;
using Clock = std::chrono::steady_clock;

namespace {

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

std::atomic<int> failures{0};
std::string firstFailure;
std::mutex failureLock;

bool round_trip(int fd, const std::string& line, std::string& buf) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      json reply = json::parse(buf.substr(0, nl), nullptr, false);
      if (reply.is_discarded() || reply.value("ok", false) != true) {
        if (failures++ == 0) {
          std::lock_guard g(failureLock);
          firstFailure = buf.substr(0, nl);
        }
      }
      buf.erase(0, nl + 1);
      return true;
    }
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void measure(const char* label, const fs::path& socket, int clients, int perClient, bool mutation) {
  std::vector<double> latencies;
  std::mutex lock;
  static std::atomic<int> counter{0};  // keys stay unique across rounds
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(socket);
      std::string buf;
      std::vector<double> mine;
      for (int i = 0; i < perClient; ++i) {
        json req = mutation ? json{{"id", i},
                                   {"operation", "workspace.rename"},
                                   {"idempotency_key", "b" + std::to_string(counter++)},
                                   {"params", {{"name", "bench " + std::to_string(c) + " " + std::to_string(i)}}}}
                            : json{{"id", i}, {"operation", "session.snapshot"}};
        auto t0 = Clock::now();
        if (!round_trip(fd, req.dump() + "\n", buf)) break;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
      std::lock_guard g(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  std::printf("%-24s clients %2d  requests %5zu  %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  failed %d\n", label,
              clients, latencies.size(), latencies.size() / seconds, pct(0.50), pct(0.99), failures.exchange(0));
  if (!firstFailure.empty()) std::printf("  first failure: %s\n", firstFailure.c_str());
  firstFailure.clear();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "bench-terminal-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  boost::asio::io_context setup;
  pelk_tmux::control::Tmux tmux;
  tmux.executable = fs::path(OMBREL_BIN_DIR) / "ombrel-tmux";
  tmux.socket = pelk_tmux::control::Tmux::SocketPath{dir / "tmux.sock"};
  std::error_code ec;
  tmux.configuration = pelk_tmux::write_config(dir / "terminals", ec);
  tmux.environment_removals = pelk_tmux::harness_env();
  tmux.environment_additions = pelk_tmux::utf8_locale();
  tmux.environment_additions.emplace_back("SHELL", "/bin/sh");
  auto run = [&](Cmd cmd) {
    bool done = false;
    boost::asio::co_spawn(setup, tmux.oneshot(std::move(cmd)), [&](std::exception_ptr, pelk_tmux::control::LinesResult) { done = true; });
    while (!done) {
      setup.restart();
      setup.run_for(std::chrono::milliseconds(5));
    }
  };
  for (int s = 0; s < 10; ++s) {
    run(Cmd("new-session").args({"-d", "-s", "w" + std::to_string(s), "-x", "200", "-y", "60"}));
    for (int p = 0; p < 3; ++p) run(Cmd("split-window").args({"-d", "-t", "w" + std::to_string(s)}));
  }

  boost::asio::io_context io;
  pelk_tmux::server::Config config;
  config.tmux = tmux;
  config.session = "w0";
  config.socket = dir / "terminals.sock";
  config.store_path = dir / "terminals" / "state.json";
  std::string message;
  auto facade = pelk_tmux::server::Facade::start(io.get_executor(), config, ec, message);
  if (!facade) {
    std::fprintf(stderr, "start failed: %s\n", message.c_str());
    return 1;
  }
  std::thread loop([&] {
    auto guard = boost::asio::make_work_guard(io);
    io.run();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  measure("session.snapshot", config.socket, 1, 500, false);
  measure("session.snapshot", config.socket, 16, 100, false);
  measure("workspace.rename", config.socket, 1, 100, true);
  measure("workspace.rename", config.socket, 16, 10, true);

  io.stop();
  loop.join();
  facade.reset();
  run(Cmd("kill-server"));
  fs::remove_all(dir);
  return 0;
}
