// bench-app-shell: the desktop app's shell on a private X server. Prints
//   - start-up: ombrel-desktop started to its main window (and tray item) up,
//     and to the first page painted in the window;
//   - the round trip of a trivial command from a page in a WebKitGTK view
//     through the script message handler and back (p50, p95, max);
//   - the app's resident memory when idle with its one web view (the app
//     process, and with the WebKit processes that draw its view).
// Figures only; nothing is asserted. Usage: bench-app-shell [ROUNDS]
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

struct Memory {
  long appRss = 0, webkitRss = 0, appPss = 0, webkitPss = 0;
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

void startup(int rounds) {
  std::vector<double> mapped, paint;
  std::vector<Memory> idle;
  for (int round = 0; round < rounds; ++round) {
    TempDir home;
    fs::path run = fs::path(home.path()) / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    XDisplay display(XDisplay::Options{.width = 1280, .height = 900, .windowManager = false});
    auto started = Clock::now();
    ChildProcess app({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", "--port", "0", "--link-port", "0",
                                    "--tmux-sync-port", "0", "--no-terminals", "--display-port",
                                    std::to_string(ombrel::testing::freePort())},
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
      std::printf("start-up: the main window did not appear\n%s\n", app.stderrText().c_str());
      return;
    }
    mapped.push_back(ms(Clock::now() - started));
    std::string shot = home.path() + "/shot.xwd";
    while (!painted(display, *window, shot) && Clock::now() - started < 30s) {
    }
    paint.push_back(ms(Clock::now() - started));
    std::this_thread::sleep_for(5s);  // idle
    idle.push_back(memory(app.pid()));
    app.signal(SIGINT);
    app.waitExit(15s);
  }
  std::sort(mapped.begin(), mapped.end());
  std::sort(paint.begin(), paint.end());
  std::printf("start-up (%d runs, median): main window and tray item up %.0f ms, first page painted %.0f ms (target <= 1000 ms)\n",
              rounds, mapped[mapped.size() / 2], paint[paint.size() / 2]);
  // min / median / max over the runs, in MB
  auto spread = [&](auto pick) {
    std::vector<double> v;
    for (const auto& m : idle) v.push_back(pick(m) / 1024.0);
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f", v.front(), v[v.size() / 2], v.back());
    return std::string(text);
  };
  std::printf("idle memory 5 s after the first paint, min / median / max of %d runs (goal <= 150 MB):\n", rounds);
  std::printf("  RSS: app %s MB, app with its WebKit processes %s MB\n", spread([](const Memory& m) { return m.appRss; }).c_str(),
              spread([](const Memory& m) { return m.appRss + m.webkitRss; }).c_str());
  std::printf("  PSS (pages shared between them counted once): app %s MB, app with its WebKit processes %s MB\n",
              spread([](const Memory& m) { return m.appPss; }).c_str(),
              spread([](const Memory& m) { return m.appPss + m.webkitPss; }).c_str());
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
  startup(rounds);
  roundTrip(1000);
  return 0;
}
