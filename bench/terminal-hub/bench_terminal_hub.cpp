// The terminal hub with a pane printing as fast as it can and 1, 4 and 16
// headsets attached to it: the CPU time per second of the hub (its runtime
// thread and its pelk-* threads) and of the terminal service that renders for
// it, frames and bytes per second delivered to the headsets, how many
// deliveries shared one encoding (frames told apart by identity), and the
// latency from a keystroke Input frame to the Rows frame that shows it (typed
// at a human pace into a second pane that echoes), beside the same keystroke
// typed through a bare tmux control-mode client in the same run. Prints
// figures; asserts nothing.
//
//   bench-terminal-hub [seconds per round, default 5]
#include <boost/asio.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/control_floor.hpp"
#include "common/thread_name.hpp"
#include "terminal/protocol/frame_codec.hpp"
#include "terminal/hub/hub.hpp"
#include "terminal/hub/live_terminal.hpp"
#include "terminal/multiplexer/commands.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/service/server_protocol.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gen = pelk_proto::generated;
using namespace pelk_bridge;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&, task = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                 asio::detached);
  io.run_for(10s);
  if (!out) throw std::runtime_error("tmux command timed out");
  return std::move(*out);
}

// CPU seconds of this process's threads whose names pass `pick`.
double thread_cpu(const std::function<bool(const std::string&)>& pick) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!pick(name)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

bool hub_thread(const std::string& name) { return name == "hub-runtime" || name.rfind("pelk-", 0) == 0; }
// The terminal service's runtime, where the render loops capture and diff.
bool render_thread(const std::string& name) { return name == "service"; }

using ombrel::bench::percentile;

std::string row_text(const gen::Row& row) {
  std::string out;
  for (const auto& run : row.runs()) out += run.text();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "bench-hub-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());

  // A private tmux server with the flooding pane (window 0) and an echoing
  // pane (window 1).
  pelk_tmux::control::Tmux tmux;
  tmux.executable = fs::path(OMBREL_BIN_DIR) / "ombrel-tmux";
  tmux.socket = pelk_tmux::control::Tmux::SocketPath{dir / "tmux.sock"};
  std::error_code ec;
  tmux.configuration = pelk_tmux::write_config(dir / "terminals", ec);
  tmux.environment_removals = pelk_tmux::harness_env();
  tmux.environment_additions = pelk_tmux::utf8_locale();
  tmux.environment_additions.emplace_back("HOME", dir.string());
  tmux.environment_additions.emplace_back("SHELL", "/bin/sh");
  using pelk_tmux::control::Cmd;
  run_sync(tmux.oneshot(Cmd("new-session").args({"-d", "-s", "main", "-x", "120", "-y", "40"})));
  run_sync(tmux.oneshot(Cmd("new-window").args({"-d", "-t", "main", "cat"})));

  // The terminal service on its own runtime.
  asio::io_context service_io;
  pelk_tmux::server::Config config;
  config.tmux = tmux;
  config.socket = dir / "state" / "terminals.sock";
  config.store_path = dir / "state" / "terminals" / "state.json";
  std::string message;
  auto facade = pelk_tmux::server::Facade::start(service_io.get_executor(), config, ec, message);
  if (!facade) {
    std::fprintf(stderr, "terminal service: %s\n", message.c_str());
    return 1;
  }
  std::thread service_thread([&] {
    ombrel::setThreadName("service");
    auto guard = asio::make_work_guard(service_io);
    service_io.run();
  });

  auto backend = live::LiveTerminal::connect("main", config.socket);
  if (!backend) {
    std::fprintf(stderr, "connect: %s\n", backend.error().message().c_str());
    return 1;
  }
  // Terminal ids from the snapshot: window 0's pane floods, window 1's echoes.
  auto snapshot = backend.value()->request("session.snapshot", nlohmann::json::object());
  std::string flood_id, echo_id;
  for (const auto& screen : snapshot.value()["screens"]) {
    auto pane = screen["layout"]["root"]["pane_id"].get<std::string>();
    auto term = "term_" + pane.substr(5);
    (screen["index"] == 0 ? flood_id : echo_id) = term;
  }
  backend.value()->write(flood_id, "seq 1 1000000000000\n", live::unique_key());

  // The floor: a bare control-mode client typing into a quiet pane of its own.
  ombrel::bench::ControlFloor bare(tmux.executable.string(), (dir / "tmux.sock").string(), "main");
  if (!bare.ok()) std::fprintf(stderr, "the bare control-mode client did not start; no floor figures\n");
  ombrel::bench::HumanPace pace;

  std::printf("terminal hub: flooding pane %s, echoing pane %s, %d s per round, keys 20-200 ms apart\n",
              flood_id.c_str(), echo_id.c_str(), seconds);
  std::printf("%9s %10s %10s %12s %13s %10s %10s %10s %8s %11s %11s\n", "headsets", "hub cpu/s", "render/s",
              "frames/s", "bytes/s", "sends/enc", "key p50 ms", "key p99 ms", "samples", "floor p50", "floor p99");

  for (int headsets : {1, 4, 16}) {
    asio::io_context hub_io;
    std::thread hub_thread_([&] {
      ombrel::setThreadName("hub-runtime");
      auto guard = asio::make_work_guard(hub_io);
      hub_io.run();
    });
    auto started = hub::Hub::start(hub_io.get_executor(), backend.value(), hub::HubConfig{});
    if (!started) return 1;
    hub::Hub hub = started.value();

    std::vector<hub::Joined> joined;
    for (int i = 0; i < headsets; ++i) joined.push_back(hub.join("bench" + std::to_string(i), 8192));

    std::atomic<bool> measuring{false}, done{false};
    std::atomic<std::uint64_t> frames{0}, bytes{0};
    std::mutex lock;
    // Frames held while measuring, so that no buffer address is reused and
    // each encoding counts once.
    std::set<hub::SharedFrame> encodings;
    std::uint64_t deliveries = 0;
    std::map<std::string, Clock::time_point> sent;  // token → when typed
    std::vector<double> latencies;
    std::uint32_t flood_wire = 0, echo_wire = 0;
    std::atomic<bool> topology_seen{false};

    // One reader drains every headset; headset 0's frames are decoded.
    std::thread reader([&] {
      while (!done) {
        bool any = false;
        for (int i = 0; i < headsets; ++i) {
          while (auto frame = joined[i].queue->try_pop()) {
            any = true;
            const auto now = Clock::now();
            if (measuring) {
              frames += 1;
              bytes += (*frame)->size();
              std::lock_guard guard(lock);
              encodings.insert(*frame);
              ++deliveries;
            }
            if (i != 0) continue;
            auto decoded = pelk_proto::framing::decode_frame(**frame);
            if (!decoded) continue;
            const auto& f = decoded.value().frame;
            if (f.has_topology() && !topology_seen) {
              for (const auto& t : f.topology().terminals()) {
                if (t.backend_id() == flood_id) flood_wire = t.id();
                if (t.backend_id() == echo_id) echo_wire = t.id();
              }
              topology_seen = true;
            }
            if (f.has_rows() && f.rows().terminal() == echo_wire) {
              std::lock_guard guard(lock);
              for (const auto& row : f.rows().dirty()) {
                const std::string text = row_text(row);
                for (auto it = sent.begin(); it != sent.end();) {
                  if (text.find(it->first) != std::string::npos) {
                    latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                    it = sent.erase(it);
                  } else {
                    ++it;
                  }
                }
              }
            }
          }
        }
        if (!any) std::this_thread::sleep_for(200us);
      }
    });

    while (!topology_seen) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < headsets; ++i) {
      gen::Frame attach;
      attach.mutable_attach_terminal()->set_terminal(flood_wire);
      joined[i].sender.send(attach);
    }
    gen::Frame attach;
    attach.mutable_attach_terminal()->set_terminal(echo_wire);
    joined[0].sender.send(attach);
    std::this_thread::sleep_for(1s);  // warm up

    const double cpu_before = thread_cpu(hub_thread), render_before = thread_cpu(render_thread);
    const auto start = Clock::now();
    measuring = true;
    int token = 0;
    std::vector<double> floor_ms;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      char text[16];
      std::snprintf(text, sizeof(text), "k%04d ", token++ % 10000);
      const std::string key(text, 5);
      gen::Frame input;
      input.mutable_input()->set_terminal(echo_wire);
      input.mutable_input()->set_text(text);
      {
        std::lock_guard guard(lock);
        sent[key] = Clock::now();
      }
      joined[0].sender.send(input);
      // Our keystroke is shown (or lost) before the bare client types its own.
      for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(200us)) {
        std::lock_guard guard(lock);
        if (!sent.contains(key)) break;
      }
      pace.pause();
      if (auto ms = bare.keystroke(static_cast<char>('a' + token % 26))) floor_ms.push_back(*ms);
      pace.pause();
      if (token % 12 == 0) {  // keep the echoing line short
        gen::Frame enter;
        enter.mutable_input()->set_terminal(echo_wire);
        enter.mutable_input()->set_text("\n");
        joined[0].sender.send(enter);
      }
    }
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = thread_cpu(hub_thread) - cpu_before;
    const double render_cpu = thread_cpu(render_thread) - render_before;
    std::this_thread::sleep_for(200ms);
    done = true;
    reader.join();

    std::size_t distinct;
    std::uint64_t uses;
    std::vector<double> lat;
    {
      std::lock_guard guard(lock);
      distinct = encodings.size();
      uses = deliveries;
      lat = latencies;
      encodings.clear();
    }
    std::printf("%9d %10.3f %10.3f %12.0f %13.0f %10.2f %10.1f %10.1f %8zu %11.2f %11.2f\n", headsets, cpu / elapsed,
                render_cpu / elapsed, static_cast<double>(frames) / elapsed, static_cast<double>(bytes) / elapsed,
                distinct ? static_cast<double>(uses) / static_cast<double>(distinct) : 0.0, percentile(lat, 0.5),
                percentile(lat, 0.99), lat.size(), percentile(floor_ms, 0.5), percentile(floor_ms, 0.99));
    std::fflush(stdout);

    joined.clear();
    hub_io.stop();
    hub_thread_.join();
  }

  service_io.stop();
  service_thread.join();
  facade.reset();
  try {
    run_sync(tmux.oneshot(Cmd("kill-server")));
  } catch (...) {
  }
  fs::remove_all(dir, ec);
  return 0;
}
