// Attached terminal figures: keystroke (terminal.input.write of one
// character) to the patch that shows it, p50 and p99 over 1,000 keystrokes;
// then a pane printing 50 MB as fast as it can: render documents per second,
// CPU time and peak memory of the service, and another pane's keystroke
// latency meanwhile. Run by hand; prints figures, asserts nothing.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "terminal/multiplexer/line_client.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/multiplexer/server_protocol.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using pelk_tmux::control::Cmd;
using Clock = std::chrono::steady_clock;

namespace {

using Conn = mux_test::LineClient;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// Keystrokes into `terminal`, each timed until the first patch after it.
std::vector<double> keystrokes(Conn& c, const std::string& terminal, int count, const char* stream) {
  static int key = 0;
  c.send({{"id", "a"}, {"operation", "terminal.attach"}, {"params", {{"stream_id", stream}, {"terminal", terminal}}}});
  for (;;) {
    auto m = c.recv();
    if (!m || ((*m)["type"] == "stream_item" && (*m)["item"]["kind"] == "snapshot")) break;
  }
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    std::string ch(1, static_cast<char>('a' + i % 26));
    if (i % 60 == 59) ch = "\n";
    auto t0 = Clock::now();
    c.send({{"id", i},
            {"operation", "terminal.input.write"},
            {"idempotency_key", "k" + std::to_string(++key)},
            {"params", {{"terminal", terminal}, {"text", ch}}}});
    for (;;) {
      auto m = c.recv();
      if (!m) return out;
      if ((*m)["type"] == "stream_item" && (*m)["item"]["kind"] == "patch") break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.send({{"id", "c"}, {"operation", "stream.cancel"}, {"params", {{"stream_id", stream}}}});
  return out;
}

double thread_cpu_seconds(boost::asio::io_context& io) {
  std::atomic<bool> done{false};
  double seconds = 0;
  boost::asio::post(io, [&] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    seconds = ts.tv_sec + ts.tv_nsec / 1e9;
    done = true;
  });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return seconds;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "bench-render-XXXXXX").string();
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
    boost::asio::co_spawn(setup, tmux.oneshot(std::move(cmd)),
                          [&](std::exception_ptr, pelk_tmux::control::LinesResult) { done = true; });
    while (!done) {
      setup.restart();
      setup.run_for(std::chrono::milliseconds(5));
    }
  };
  fs::path go = dir / "go";
  run(Cmd("new-session").args({"-d", "-s", "main", "-x", "120", "-y", "40", "exec cat"}));
  run(Cmd("new-window").args({"-d", "-t", "main", "exec cat"}));
  run(Cmd("new-window").args({"-d", "-t", "main",
                              "while [ ! -f " + go.string() + " ]; do sleep 0.01; done; "
                              "yes 'flood 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ' | "
                              "head -c 50000000; exec sleep 600"}));

  boost::asio::io_context io;
  pelk_tmux::server::Config config;
  config.tmux = tmux;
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

  Conn probe(config.socket);
  probe.send({{"id", 1}, {"operation", "session.snapshot"}});
  std::string first = (*probe.recv())["result"]["terminals"][0]["id"];
  std::string scope = first.substr(0, first.rfind('_') + 1);
  std::string t0 = scope + "0", t1 = scope + "1", t2 = scope + "2";

  {
    Conn c(config.socket);
    auto lat = keystrokes(c, t0, 1000, "k");
    std::printf("keystroke to patch (idle)      n %4zu  p50 %6.2f ms  p99 %6.2f ms\n", lat.size(), pct(lat, 0.5),
                pct(lat, 0.99));
  }

  // The flood: one viewer counts documents while another pane takes keystrokes.
  std::atomic<bool> stop{false};
  std::atomic<long> documents{0};
  std::atomic<bool> finished{false};
  Conn viewer(config.socket);
  viewer.send({{"id", "f"}, {"operation", "terminal.attach"}, {"params", {{"stream_id", "f"}, {"terminal", t2}}}});
  std::thread counter([&] {
    while (!stop) {
      auto m = viewer.recv();
      if (!m) break;
      if ((*m)["type"] == "stream_item") {
        ++documents;
        if ((*m)["item"]["kind"] == "patch") {
          for (const auto& row : (*m)["item"]["render"]["rows"]) {
            for (const auto& run : row["runs"]) {
              if (run["text"].get<std::string>().find("$") != std::string::npos) finished = true;
            }
          }
        }
      }
    }
  });
  double cpu0 = thread_cpu_seconds(io);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the viewer is attached
  std::ofstream(go) << "";
  Conn typing(config.socket);
  auto during = keystrokes(typing, t1, 200, "t");
  // Let the flood run until its program ends (head stops at 50 MB) or 60 s.
  std::string flood;
  for (int i = 0; i < 600; ++i) {
    bool busy = false;
    boost::asio::co_spawn(setup, tmux.oneshot(Cmd("display-message").args({"-p", "-t", "%2", "#{pane_current_command}"})),
                          [&](std::exception_ptr, pelk_tmux::control::LinesResult r) {
                            busy = r.ok() && !r.value().empty() && r.value()[0] != "sleep";
                            flood = "done";
                          });
    while (flood.empty()) {
      setup.restart();
      setup.run_for(std::chrono::milliseconds(5));
    }
    flood.clear();
    if (!busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = thread_cpu_seconds(io) - cpu0;
  stop = true;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("50 MB flood                    %.1f s  %ld render documents  %.1f documents/s (pacing allows %.0f)\n",
              seconds, documents.load(), documents / seconds, 1000.0 / 16);
  std::printf("service thread CPU             %.2f s  = %.2f cores\n", cpu, cpu / seconds);
  std::printf("peak resident (whole process)  %.1f MB\n", ru.ru_maxrss / 1024.0);
  std::printf("keystroke to patch (flooding)  n %4zu  p50 %6.2f ms  p99 %6.2f ms\n", during.size(), pct(during, 0.5),
              pct(during, 0.99));

  run(Cmd("kill-server"));
  io.stop();
  loop.join();
  counter.detach();
  fs::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
