// bench-app-shell: the desktop app's shell on a private X server. Prints
//   - start-up: ombrel-desktop started to its main window (and tray item) up,
//     and to the first page painted in the window;
//   - the round trip of a trivial command from a page in a WebKitGTK view
//     through the script message handler and back (p50, p95, max);
//   - the app's resident memory when idle with its one web view (the app
//     process, and with the WebKit processes that draw its view), and the
//     app's own by kind of mapping.
// Figures only; nothing is asserted. Usage: bench-app-shell [ROUNDS] [PEER]
// where PEER is another build's ombrel-desktop, started in turn with this
// build's in each round and reported beside it.
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/core/shell/gtk_shell.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ombrel::testing::ChildProcess;
using ombrel::testing::TempDir;
using ombrel::testing::XDisplay;
namespace fs = std::filesystem;
namespace macos = ombrel_desktop::macos;
namespace ipc = ombrel_desktop::ipc;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident and proportional (shared pages split among their users) kilobytes
// of a process, and its parent and name.
struct ProcessInfo {
  long rssKb = 0;
  long pssKb = 0;
  int parent = 0;
  std::string name;
};

ProcessInfo info(int pid) {
  ProcessInfo out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) out.name = line.substr(line.find_first_not_of(" \t", 5));
    if (line.rfind("PPid:", 0) == 0) out.parent = std::stoi(line.substr(5));
    if (line.rfind("VmRSS:", 0) == 0) out.rssKb = std::stol(line.substr(6));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Pss:", 0) == 0) out.pssKb = std::stol(line.substr(4));
  return out;
}

// The kinds of the app's mappings the breakdown tells apart, in print order.
const std::vector<std::string> kKinds = {"heap, stacks and other anonymous memory", "the app's executable",
                                         "WebKitGTK and JavaScriptCore", "GL driver (Mesa, LLVM, GLX/EGL)",
                                         "other libraries", "other files and shared memory"};

std::string kindOf(const std::string& path) {
  if (path.empty() || path[0] == '[') return kKinds[0];
  if (path.find("/bin/ombrel-desktop") != std::string::npos) return kKinds[1];
  if (path.find("libwebkit2gtk") != std::string::npos || path.find("libjavascriptcoregtk") != std::string::npos)
    return kKinds[2];
  for (const char* driver : {"_dri.so", "libLLVM", "libGLX_mesa", "libEGL_mesa", "libglapi", "libgbm", "libz3"})
    if (path.find(driver) != std::string::npos) return kKinds[3];
  if (path.find(".so") != std::string::npos) return kKinds[4];
  return kKinds[5];
}

// Resident and private (not shared with another process) kilobytes of each
// kind of mapping of a process, from /proc/PID/smaps.
std::map<std::string, std::pair<long, long>> breakdown(int pid) {
  std::map<std::string, std::pair<long, long>> out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string kind;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string skip, path;
      words >> skip >> skip >> skip >> skip;
      std::getline(words >> std::ws, path);
      kind = kindOf(path);
    } else if (first == "Rss:" || first == "Private_Clean:" || first == "Private_Dirty:") {
      long kb = 0;
      words >> kb;
      (first == "Rss:" ? out[kind].first : out[kind].second) += kb;
    }
  }
  return out;
}

struct Memory {
  long appRss = 0, webkitRss = 0, appPss = 0, webkitPss = 0;
  std::map<std::string, std::pair<long, long>> kinds;
};

// The app's RSS and that of its WebKit helper processes (children or grandchildren).
Memory memory(int app) {
  Memory m;
  DIR* dir = opendir("/proc");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    auto p = info(pid);
    if (p.name.rfind("WebKit", 0) != 0) continue;
    for (int up = p.parent, depth = 0; up > 1 && depth < 4; up = info(up).parent, ++depth) {
      if (up == app) {
        m.webkitRss += p.rssKb;
        m.webkitPss += p.pssKb;
        break;
      }
    }
  }
  if (dir) closedir(dir);
  auto self = info(app);
  m.appRss = self.rssKb;
  m.appPss = self.pssKb;
  m.kinds = breakdown(app);
  return m;
}

// Whether the window shows more than one colour (the page has painted).
bool painted(XDisplay& display, unsigned long window, const std::string& file) {
  int status = -1;
  display.run({"xwd", "-silent", "-id", std::to_string(window), "-out", file}, &status);
  if (status != 0) return false;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4096) return false;
  // The pixels are the last width*height*4 bytes; count distinct values in a sample.
  std::set<uint32_t> colours;
  for (size_t i = bytes.size() / 2; i + 4 <= bytes.size() && colours.size() < 8; i += 4 * 97) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + i, 4);
    colours.insert(v & 0xffffff);
  }
  return colours.size() >= 4;
}

// One start of `program` to its idle state; nothing when its window did not come.
struct Start {
  double mapped = 0, paint = 0;
  Memory idle;
};

std::optional<Start> startOnce(const std::string& program) {
  TempDir home;
  fs::path run = fs::path(home.path()) / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  XDisplay display(XDisplay::Options{.width = 1280, .height = 900, .windowManager = false});
  auto started = Clock::now();
  ChildProcess app({.arguments = {program, "--port", "0", "--link-port", "0", "--tmux-sync-port", "0", "--no-terminals",
                                  "--display-port", std::to_string(ombrel::testing::freePort())},
                    .environment = {{"HOME", home.path()},
                                    {"XDG_RUNTIME_DIR", run.string()},
                                    {"XDG_DATA_HOME", home.path() + "/data"},
                                    {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                    {"DISPLAY", display.name()},
                                    {"NO_AT_BRIDGE", "1"},
                                    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                    .pipeStdin = true,
                    .inChild = {}});
  std::optional<unsigned long> window;
  while (!window && Clock::now() - started < 30s) {
    std::string tree = display.run({"xwininfo", "-root", "-tree"});
    auto at = tree.find("\"Ombrel Desktop\": (\"ombrel-desktop\"");
    if (at != std::string::npos) {
      auto begin = tree.rfind("0x", at);
      window = std::stoul(tree.substr(begin, at - begin), nullptr, 16);
    }
  }
  if (!window) {
    std::printf("start-up of %s: the main window did not appear\n%s\n", program.c_str(), app.stderrText().c_str());
    return std::nullopt;
  }
  Start out;
  out.mapped = ms(Clock::now() - started);
  std::string shot = home.path() + "/shot.xwd";
  while (!painted(display, *window, shot) && Clock::now() - started < 30s) {
  }
  out.paint = ms(Clock::now() - started);
  std::this_thread::sleep_for(5s);  // idle
  out.idle = memory(app.pid());
  app.signal(SIGINT);
  app.waitExit(15s);
  return out;
}

void report(const std::string& program, const std::vector<Start>& starts) {
  int rounds = static_cast<int>(starts.size());
  // min / median / max over the runs
  auto spread = [&](auto pick, double unit, const char* format) {
    std::vector<double> v;
    for (const auto& s : starts) v.push_back(pick(s) / unit);
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, format, v.front(), v[v.size() / 2], v.back());
    return std::string(text);
  };
  auto mb = [&](auto pick) { return spread([&](const Start& s) { return pick(s.idle); }, 1024.0, "%.1f / %.1f / %.1f"); };
  std::printf("%s\n", program.c_str());
  std::printf("start-up, min / median / max of %d runs: main window and tray item up %s ms, first page painted %s ms "
              "(target <= 1000 ms)\n",
              rounds, spread([](const Start& s) { return s.mapped; }, 1.0, "%.0f / %.0f / %.0f").c_str(),
              spread([](const Start& s) { return s.paint; }, 1.0, "%.0f / %.0f / %.0f").c_str());
  std::printf("idle memory 5 s after the first paint, min / median / max of %d runs (goal <= 150 MB):\n", rounds);
  std::printf("  RSS: app %s MB, app with its WebKit processes %s MB\n", mb([](const Memory& m) { return m.appRss; }).c_str(),
              mb([](const Memory& m) { return m.appRss + m.webkitRss; }).c_str());
  std::printf("  PSS (pages shared between them counted once): app %s MB, app with its WebKit processes %s MB\n",
              mb([](const Memory& m) { return m.appPss; }).c_str(),
              mb([](const Memory& m) { return m.appPss + m.webkitPss; }).c_str());
  std::printf("  the app's RSS by kind of mapping (of it private, not shared with another process), MB:\n");
  for (const auto& kind : kKinds) {
    auto rss = mb([&](const Memory& m) { return m.kinds.count(kind) ? m.kinds.at(kind).first : 0; });
    auto own = mb([&](const Memory& m) { return m.kinds.count(kind) ? m.kinds.at(kind).second : 0; });
    std::printf("    %-40s %s (private %s)\n", kind.c_str(), rss.c_str(), own.c_str());
  }
}

// Each round starts every program once, in turn, so a peer build's app is
// measured interleaved with this one's on the same machine.
void startup(int rounds, const std::vector<std::string>& programs) {
  std::vector<std::vector<Start>> starts(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      auto start = startOnce(programs[i]);
      if (!start) return;
      starts[i].push_back(*start);
    }
  }
  for (std::size_t i = 0; i < programs.size(); ++i) report(programs[i], starts[i]);
}

void roundTrip(int calls) {
  XDisplay display(XDisplay::Options{.width = 1024, .height = 768, .windowManager = false});
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ombrel_desktop::Shell shell;
  std::vector<double> samples;
  std::vector<ipc::Command> commands = {
      {"ping", {}, ipc::Run::call, [](const ipc::Args&, const macos::Helpers&) { return ipc::Answer::success(); }},
      {"report", {{"samples", ipc::Kind::json}}, ipc::Run::call,
       [&](const ipc::Args& a, const macos::Helpers&) {
         for (const auto& v : a.values["samples"]) samples.push_back(v.get<double>());
         shell.requestExit(0);
         return ipc::Answer::success();
       }},
  };
  ipc::Dispatcher dispatcher(macos::Helpers{}, commands);
  std::string why;
  auto gui = macos::GtkShell::create(shell, dispatcher, macos::Helpers{}, why);
  if (!gui) {
    std::printf("round trip: no shell (%s)\n", why.c_str());
    return;
  }
  macos::WindowSpec spec;
  spec.title = "bench";
  spec.page = "/casting/index.html";
  spec.init_script = "document.addEventListener('DOMContentLoaded', () => {"
                     "  import(new URL('/common/bridge.js', location.href).href).then(async (b) => {"
                     "    for (let i = 0; i < 50; i += 1) await b.invoke('ping', {});"
                     "    const samples = [];"
                     "    for (let i = 0; i < " + std::to_string(calls) + "; i += 1) {"
                     "      const t = performance.now(); await b.invoke('ping', {}); samples.push(performance.now() - t);"
                     "    }"
                     "    const start = performance.now();"
                     "    for (let i = 0; i < " + std::to_string(calls) + "; i += 1) await b.invoke('ping', {});"
                     "    samples.push((performance.now() - start) / " + std::to_string(calls) + ");"
                     "    await b.invoke('report', { samples });"
                     "  });"
                     "});";
  gui->build("bench", spec);
  std::thread guard([&] {
    std::this_thread::sleep_for(60s);
    shell.requestExit(1);
  });
  guard.detach();
  shell.run();
  if (samples.empty()) {
    std::printf("round trip: the page reported nothing\n");
    return;
  }
  // The last sample is the mean of a second run of back-to-back calls: the
  // page's clock has a coarse grain, so single calls read in whole steps.
  double mean = samples.back();
  samples.pop_back();
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  std::printf("command round trip through WebKitGTK (%zu calls): p50 %.3f ms, p95 %.3f ms, max %.3f ms, mean of "
              "back-to-back calls %.3f ms (target p50 <= 2 ms; the page's clock counts in whole milliseconds)\n",
              samples.size(), at(0.5), at(0.95), samples.back(), mean);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> programs = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop"};
  if (argc > 2) programs.push_back(argv[2]);
  startup(rounds, programs);
  roundTrip(1000);
  return 0;
}
