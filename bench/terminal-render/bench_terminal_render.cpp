// Attached terminal figures: keystroke (terminal.input.write of one
// character, 20-200 ms apart) to the patch whose rows show it, p50 and p99;
// then a pane printing 50 MB as fast as it can: its time beside the same
// flood with no client attached, render documents per second, CPU time and
// peak memory of the service, and another pane's keystroke latency
// meanwhile. Each keystroke figure is printed beside the same keystroke typed
// through a bare tmux control-mode client in the same run. Run by hand;
// prints figures, asserts nothing.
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
#include <memory>
#include <thread>

#include "bench/support/control_floor.hpp"
#include "terminal/service/line_client.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/service/server_protocol.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using pelk_tmux::control::Cmd;
using Clock = std::chrono::steady_clock;

namespace {

using Conn = mux_test::LineClient;

using ombrel::bench::percentile;
double pct(const std::vector<double>& v, double p) { return percentile(v, p); }

struct Typed {
  std::vector<double> ms, floor_ms;
};

// Whether a patch has a row whose text holds `text`.
bool shows(const nlohmann::json& item, const std::string& text) {
  if (item["kind"] != "patch") return false;
  for (const auto& row : item["render"]["rows"]) {
    std::string line;
    for (const auto& run : row["runs"]) line += run["text"].get<std::string>();
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Keystrokes into `terminal` (a pane whose terminal echoes what is typed and
// whose program keeps it to itself), each timed until a patch
// shows it, then one through the bare client; at most `count`, fewer when
// `enough` says so. Each line starts with a fresh marker so that no old row
// can match.
Typed keystrokes(Conn& c, const std::string& terminal, int count, const char* stream, ombrel::bench::ControlFloor& bare,
                 const std::function<bool()>& enough = [] { return false; }) {
  static int key = 0, round = 0;
  ombrel::bench::HumanPace pace;
  c.send({{"id", "a"}, {"operation", "terminal.attach"}, {"params", {{"stream_id", stream}, {"terminal", terminal}}}});
  for (;;) {
    auto m = c.recv();
    if (!m || ((*m)["type"] == "stream_item" && (*m)["item"]["kind"] == "snapshot")) break;
  }
  auto write = [&](const std::string& text) {
    c.send({{"id", key},
            {"operation", "terminal.input.write"},
            {"idempotency_key", "k" + std::to_string(++key)},
            {"params", {{"terminal", terminal}, {"text", text}}}});
  };
  std::string last_patch;
  auto until_shown = [&](const std::string& text) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < limit) {
      auto m = c.recv();
      if (!m) return false;
      if ((*m)["type"] == "response" && (*m).contains("error")) std::fprintf(stderr, "%s\n", m->dump().c_str());
      if ((*m)["type"] != "stream_item") continue;
      last_patch = (*m)["item"].dump();
      if (shows((*m)["item"], text)) return true;
    }
    return false;
  };
  Typed out;
  std::string line;
  for (int i = 0; i < count && !enough(); ++i) {
    if (line.empty() || line.size() >= 40) {
      line = "#" + std::to_string(++round) + ":";
      write((i ? "\n" : "") + line);
      if (!until_shown(line)) {
        std::fprintf(stderr, "%s: no patch showed %s; the last was %s\n", terminal.c_str(), line.c_str(),
                     last_patch.c_str());
        return out;
      }
      pace.pause();
    }
    line.push_back(static_cast<char>('a' + i % 26));
    auto t0 = Clock::now();
    write(line.substr(line.size() - 1));
    if (!until_shown(line)) {
      std::fprintf(stderr, "%s: no patch showed %s; the last was %s\n", terminal.c_str(), line.c_str(),
                   last_patch.c_str());
      return out;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    pace.pause();
    if (auto ms = bare.keystroke(static_cast<char>('a' + i % 26))) out.floor_ms.push_back(*ms);
    pace.pause();
  }
  write("\n");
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
  fs::path go = dir / "go", flood_ms = dir / "flood-ms";
  run(Cmd("new-session").args({"-d", "-s", "main", "-x", "120", "-y", "40", "exec cat >/dev/null"}));
  run(Cmd("new-window").args({"-d", "-t", "main", "exec cat >/dev/null"}));
  run(Cmd("new-window").args({"-d", "-t", "main",
                              "while [ ! -f " + go.string() + " ]; do sleep 0.01; done; " +
                                  ombrel::bench::timed_flood(50000000, flood_ms.string())}));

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

  auto floor_client =
      std::make_unique<ombrel::bench::ControlFloor>(tmux.executable.string(), (dir / "tmux.sock").string(), "main");
  auto& bare = *floor_client;
  if (!bare.ok()) std::fprintf(stderr, "the bare control-mode client did not start; no floor figures\n");
  auto typed_line = [](const char* title, const Typed& t) {
    std::printf("%-30s n %4zu  p50 %6.2f ms  p99 %6.2f ms   bare tmux: n %4zu  p50 %6.2f ms  p99 %6.2f ms\n", title,
                t.ms.size(), pct(t.ms, 0.5), pct(t.ms, 0.99), t.floor_ms.size(), pct(t.floor_ms, 0.5),
                pct(t.floor_ms, 0.99));
  };
  {
    Conn c(config.socket);
    typed_line("keystroke to patch (idle)", keystrokes(c, t0, 300, "k", bare));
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
  // Keys count only while the flood runs.
  auto during = keystrokes(typing, t1, 100000, "t", bare, [&] { return fs::exists(flood_ms); });
  auto flood_took = ombrel::bench::read_number(flood_ms.string(), std::chrono::seconds(300));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = thread_cpu_seconds(io) - cpu0;
  stop = true;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto alone = ombrel::bench::flood_without_client(tmux.executable.string(), dir.string(), 50000000);
  std::printf("50 MB flood                    %.2f s (%.2f s with no client attached: ratio %.2f)\n",
              flood_took.value_or(0) / 1000.0, alone.value_or(0) / 1000.0,
              flood_took && alone ? *flood_took / *alone : 0.0);
  std::printf("render documents               %ld in %.1f s  %.1f documents/s (pacing allows %.0f)\n", documents.load(),
              seconds, documents / seconds, 1000.0 / 16);
  std::printf("service thread CPU             %.2f s  = %.2f cores\n", cpu, cpu / seconds);
  std::printf("peak resident (whole process)  %.1f MB\n", ru.ru_maxrss / 1024.0);
  typed_line("keystroke to patch (flooding)", during);

  floor_client.reset();
  run(Cmd("kill-server"));
  io.stop();
  loop.join();
  counter.detach();
  fs::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
