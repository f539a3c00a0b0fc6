// Keystroke to echoed rows through the whole terminal road: headset → link
// relay TLS → terminal sync TLS (inside relay destination 1) → hub → terminal
// service → ombrel-tmux, and back. The real service program runs in a private
// home. Keys go at a human pace (20-200 ms apart) to the shell's prompt under
// a screenful of earlier output in colour, and each counts once the rows
// show it. Prints p50/p99 over the keystrokes, idle and while a second
// pane prints 50 MB, each beside the same keystroke typed through a bare tmux
// control-mode client of the same server in the same run (in a session of
// its own, so that neither it nor the road gets the other's output): into `cat`, whose
// echo the terminal makes (the floor the goals name), and into a shell that
// echoes each key itself as the road's shell does (what the multiplexer and
// the shell take on their own). The flood runs three rounds, each beside the
// same flood in a tmux server with no client attached (before it in one
// round, after it in the next), with the service's CPU over each and its
// peak memory; the echo figures pool the rounds. Each figure beside its peer
// and its goal. The idle keystrokes also show where their time goes, hop by
// hop: the service keeps the times its link relay and terminal sync saw
// each key and its rows pass (OMBREL_ROAD_STAMPS): the relay, terminal
// sync, the hub's input and rows, the terminal service's command to tmux, its
// write to tmux, the pushed screen it reads and the patch it renders. Each
// hop's median is printed, tmux's and the shell's (from the command's write
// to the push read) beside the bare client's into a shell. ttyd, the other floor the
// keystroke goal names, is not in Debian 12's archive, so no figure of it is
// taken here. The headset is a default OpenSSL client on both TLS layers.
// Asserts nothing.
//
//   bench-terminal-sync [keystrokes=300] [idle]   ("idle": no flood rounds)
//   (OMBREL_ROAD_SERVICE=<program> runs another build of the service)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "bench/support/control_floor.hpp"
#include "tests/e2e/terminal_road.hpp"

using namespace ombrel::e2e;

namespace {

using ombrel::bench::percentile;

struct Figures {
  std::vector<double> ms;
  // Each counted key's send and its rows' arrival, in steady clock nanoseconds.
  std::vector<std::pair<int64_t, int64_t>> windows;
  int lost = 0;
  std::vector<double> floor_ms;
  int floor_lost = 0;
  std::vector<double> shell_ms;  // the bare client typing into a shell
  int shell_lost = 0;
};

bool rowsShow(const gen::Frame& frame, uint32_t terminal, const std::string& text) {
  return frame.has_rows() && frame.rows().terminal() == terminal && rowText(frame.rows()).find(text) != std::string::npos;
}

// Types one letter at a time on the shell's command line and times the rows
// that show it, each followed by one through a bare client (into `cat` and
// into a shell by turns); the line is cleared every 40 letters. Stops early
// once `enough` says so.
Figures measure(SyncHeadset& headset, uint32_t terminal, int keystrokes, ombrel::bench::ControlFloor& bare,
                ombrel::bench::ControlFloor& shell, const std::function<bool()>& enough = [] { return false; }) {
  Figures figures;
  ombrel::bench::HumanPace pace;
  std::string line;
  uint32_t round = 0;
  for (int i = 0; i < keystrokes && !enough(); ++i) {
    if (line.size() >= 40 || line.empty()) {
      // A fresh marker starts each line so that old rows cannot match.
      line = "#" + std::to_string(++round) + ":";
      headset.type(terminal, "\x15" + line);
      headset.until([&](const gen::Frame& f) { return rowsShow(f, terminal, line); }, 10s);
      pace.pause();
    }
    line.push_back(char('a' + i % 26));
    auto sent = Clock::now();
    headset.type(terminal, line.substr(line.size() - 1));
    auto shown = headset.until([&](const gen::Frame& f) { return rowsShow(f, terminal, line); }, 5s);
    if (!shown) {
      ++figures.lost;
      continue;
    }
    const auto arrived = Clock::now();
    figures.ms.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
    auto ns = [](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); };
    figures.windows.emplace_back(ns(sent), ns(arrived));
    pace.pause();
    // The bare clients take turns, so that the road's keys keep their pace.
    if (i % 2 == 0) {
      if (auto ms = bare.keystroke(char('a' + i % 26))) figures.floor_ms.push_back(*ms);
      else ++figures.floor_lost;
    } else {
      if (auto ms = shell.keystroke(char('a' + i % 26))) figures.shell_ms.push_back(*ms);
      else ++figures.shell_lost;
    }
    pace.pause();
  }
  headset.type(terminal, "\x15");
  return figures;
}

// Prints the figures beside the bare client's and the goals: p50 within
// `p50Times` the bare client's (and `p50Ms` when given), p99 within
// `p99Times` of it or `p99Ms`.
void report(const char* title, const Figures& figures, double p50Times, std::optional<double> p50Ms,
            std::optional<double> p99Times, std::optional<double> p99Ms) {
  const double p50 = percentile(figures.ms, 0.50), p99 = percentile(figures.ms, 0.99);
  const double b50 = percentile(figures.floor_ms, 0.50), b99 = percentile(figures.floor_ms, 0.99);
  std::printf("%-28s ombrel    n=%zu lost=%d p50=%.2f ms p99=%.2f ms max=%.2f ms\n", title, figures.ms.size(),
              figures.lost, p50, p99, percentile(figures.ms, 1.0));
  std::printf("%-28s bare tmux n=%zu lost=%d p50=%.2f ms p99=%.2f ms max=%.2f ms (into cat: the floor)\n", "",
              figures.floor_ms.size(), figures.floor_lost, b50, b99, percentile(figures.floor_ms, 1.0));
  const double s50 = percentile(figures.shell_ms, 0.50), s99 = percentile(figures.shell_ms, 0.99);
  std::printf("%-28s bare tmux n=%zu lost=%d p50=%.2f ms p99=%.2f ms max=%.2f ms (into a shell, as the road: "
              "p50 %.2fx, p99 %.2fx)\n",
              "", figures.shell_ms.size(), figures.shell_lost, s50, s99, percentile(figures.shell_ms, 1.0),
              s50 > 0 ? p50 / s50 : 0, s99 > 0 ? p99 / s99 : 0);
  std::string goal = "p50 " + std::to_string(b50 > 0 ? p50 / b50 : 0).substr(0, 4) + "x bare (goal <= " +
                     std::to_string(p50Times).substr(0, 3) + "x";
  char text[64];
  if (p50Ms) {
    std::snprintf(text, sizeof text, ", and <= %.1f ms", *p50Ms);
    goal += text;
  }
  goal += "); p99 ";
  if (p99Times) {
    goal += std::to_string(b99 > 0 ? p99 / b99 : 0).substr(0, 4) + "x bare (goal <= " + std::to_string(*p99Times).substr(0, 3) + "x)";
  } else if (p99Ms) {
    std::snprintf(text, sizeof text, "%.2f ms (goal <= %.1f ms)", p99, *p99Ms);
    goal += text;
  }
  std::printf("%-28s %s\n", "", goal.c_str());
  std::fflush(stdout);
}

// CPU seconds the process has used so far, and its peak resident memory in MiB.
double processCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}
double peakMemoryMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Where each key's time went: the stamps the service kept, matched to the
// key's window, each the first of its name after the one before: the
// relay's first decrypted bytes and its write upstream, terminal sync's
// frame, the hub's input, the terminal service's command to tmux and its
// write to tmux's input, the pushed screen it read next and the patch it
// sent, the hub's rows queued, the relay's read from
// upstream and its write to the headset. The relay stamps a write once the
// call returns, which can be after the other end has the bytes: that hop
// then ends where the next one starts.
void reportHops(const std::string& file, const Figures& figures, double shellP50) {
  std::ifstream in(file);
  std::map<std::string, std::vector<int64_t>> at;
  long long t;
  std::string name;
  while (in >> t >> name) at[name].push_back(t);
  for (auto& [n, times] : at) std::sort(times.begin(), times.end());
  auto after = [&](const char* n, int64_t from, int64_t to) -> std::optional<int64_t> {
    auto& v = at[n];
    auto it = std::lower_bound(v.begin(), v.end(), from);
    if (it == v.end() || *it > to) return std::nullopt;
    return *it;
  };
  struct Hop {
    const char* name;
    bool service;  // terminal sync's own work (the hub and the terminal service with it)
  };
  const Hop hops[] = {
      {"headset -> relay (both TLS layers' sealing, TCP, the relay's decryption)", false},
      {"relay: frames -> written upstream", false},
      {"relay -> terminal sync (the channel, inner TLS decryption)", true},
      {"terminal sync -> hub (the frame to the hub's input)", true},
      {"hub -> terminal service -> command to tmux (records, pane, send-keys)", true},
      {"terminal service: the command -> written to tmux's input", true},
      {"tmux and the shell: send-keys written -> pushed screen read", false},
      {"terminal service: pushed screen -> patch sent (render, patch)", true},
      {"hub: the patch -> rows queued (render item, rows)", true},
      {"terminal sync -> relay (writer, inner TLS sealing, the channel)", true},
      {"relay: read upstream -> written to the headset (framing, sealing)", false},
      {"relay -> headset (TCP, both TLS layers' decryption)", false}};
  constexpr size_t kHops = std::size(hops);
  std::vector<std::vector<double>> spans(kHops);
  std::vector<double> own;
  size_t matched = 0;
  for (auto [sent, shown] : figures.windows) {
    // A write the relay stamps late is looked for a little past the rows' arrival.
    const int64_t late = shown + 5'000'000;
    auto hin = after("relay.headset-in", sent, shown);
    auto uout = hin ? after("relay.upstream-out", *hin, late) : std::nullopt;
    auto sin = hin ? after("sync.frame-in", *hin, shown) : std::nullopt;
    auto input = sin ? after("hub.input", *sin, shown) : std::nullopt;
    auto command = input ? after("service.command-out", *input, shown) : std::nullopt;
    auto written = command ? after("service.command-written", *command, shown) : std::nullopt;
    auto screen = written ? after("service.screen-in", *written, shown) : std::nullopt;
    auto patch = screen ? after("service.patch-sent", *screen, shown) : std::nullopt;
    auto rows = patch ? after("hub.rows-out", *patch, shown) : std::nullopt;
    auto uin = rows ? after("relay.upstream-in", *rows, shown) : std::nullopt;
    auto hout = uin ? after("relay.headset-out", *uin, late) : std::nullopt;
    if (!uout || !uin || !hout) continue;
    ++matched;
    const int64_t points[] = {sent,    *hin,    std::min(*uout, *sin), *sin, *input, *command, *written,
                              *screen, *patch,  *rows,                 *uin, std::min(*hout, shown), shown};
    double mine = 0;
    for (size_t i = 0; i < kHops; ++i) {
      const double ms = double(points[i + 1] - points[i]) / 1e6;
      spans[i].push_back(ms);
      if (hops[i].service) mine += ms;
    }
    own.push_back(mine);
  }
  std::printf("where an idle key's time goes, median (p99) of %zu keys matched to the service's stamps:\n", matched);
  double sum = 0;
  for (size_t i = 0; i < kHops; ++i) {
    const double p50 = percentile(spans[i], 0.50);
    sum += p50;
    std::printf("  %6.3f ms (p99 %6.3f)  %s%s\n", p50, percentile(spans[i], 0.99), hops[i].name,
                i == 6 ? (" [the bare client into a shell: " + std::to_string(shellP50).substr(0, 5) + " ms]").c_str() : "");
  }
  std::printf("  %6.3f ms in all (the medians added); terminal sync's own hops (marked by the channel, hub, service and "
              "writer): p50 %.3f ms, p99 %.3f ms\n",
              sum, percentile(own, 0.50), percentile(own, 0.99));
  std::fflush(stdout);
}

int tmux(const ServiceRun& service, const std::vector<std::string>& words, std::string* out = nullptr) {
  ombrel::testing::ChildProcess::Options options;
  options.arguments = {kTmuxProgram, "-S", service.tmuxSocket().string()};
  options.arguments.insert(options.arguments.end(), words.begin(), words.end());
  options.pipeStdin = false;
  ombrel::testing::ChildProcess child(std::move(options));
  int code = child.waitExit(10s).value_or(-1);
  if (out) *out = child.stdoutText();
  if (code != 0) std::cerr << "ombrel-tmux " << words.front() << ": " << child.stderrText() << child.stdoutText();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const bool idleOnly = argc > 2 && std::string(argv[2]) == "idle";
  ombrel::testing::TempDir stampsDir;
  const std::string stamps = stampsDir.path() + "/road-stamps";
  ServiceRun service({}, {{"OMBREL_ROAD_STAMPS", stamps}});
  if (!service.waitReady()) {
    std::cerr << "the service did not start\n" << service.log();
    return 1;
  }
  auto configuration = service.pairLink();
  if (!configuration) {
    std::cerr << "link pairing failed\n" << service.log();
    return 1;
  }

  SyncHeadset headset(service, *configuration);
  headset.hello("", "314159");
  if (!headset.tls->read(20s)) return 1;
  if (!eventually([&] { return ControlClient(service.controlSocket()).ask({{"cmd", "waiting"}})["waiting"] == 1; })) return 1;
  ControlClient(service.controlSocket()).ask({{"cmd", "approve"}, {"code", "314159"}});
  auto topology = headset.until([](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 0; });
  if (!topology) {
    std::cerr << "no topology\n" << service.log();
    return 1;
  }
  const uint32_t terminal = topology->topology().terminals(0).id();
  headset.attach(terminal);
  headset.until([&](const gen::Frame& f) { return f.has_rows() && f.rows().terminal() == terminal; });
  // The keys go to the prompt under a screenful of earlier output in colour,
  // as a user's do: every row of the pane holds text.
  headset.type(terminal,
               "clear; for i in $(seq 1 60); do printf '\\033[3%dm%s %02d\\033[0m lines of earlier output, \\033[1;34m"
               "in bold blue\\033[0m, then plain words up to the edge: %s\\n' $((i % 7 + 1)) row $i "
               "abcdefghijklmnopqrstuvwxyz; done; echo screen-full\r");
  headset.until(
      [&](const gen::Frame& f) {
        if (!f.has_rows() || f.rows().terminal() != terminal) return false;
        for (const auto& row : f.rows().dirty())  // the output line, not the command's echo
          if (row.runs_size() > 0 && row.runs(0).text().rfind("screen-full", 0) == 0) return true;
        return false;
      },
      10s);
  std::this_thread::sleep_for(500ms);

  // Each bare client types in a session of its own in the same server: a
  // control client gets the output of every pane of its session, so in the
  // road's session each would take the road's echoes and floods (and the
  // service's clients the bare clients' echoes), and its size would count
  // in the road's windows.
  for (const char* own : {"floor-cat", "floor-shell"})
    tmux(service, {"new-session", "-d", "-s", own});
  ombrel::bench::ControlFloor bare(kTmuxProgram, service.tmuxSocket().string(), "floor-cat");
  ombrel::bench::ControlFloor shell(kTmuxProgram, service.tmuxSocket().string(), "floor-shell",
                                    ombrel::bench::ControlFloor::Echo::Shell);
  if (!bare.ok() || !shell.ok()) std::cerr << "a bare control-mode client did not start; no floor figures\n";

  auto load = [] {
    std::ifstream average("/proc/loadavg");
    std::string one, five, fifteen;
    average >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
  };
  std::printf("load average %s\n", load().c_str());
  std::printf("ttyd: not in Debian 12's archive; no figure of it in this run\n");
  const Figures idle = measure(headset, terminal, keystrokes, bare, shell);
  report("idle", idle, 2.0, 1.5, std::nullopt, 6.0);
  auto hopsThen = [&] {
    std::printf("load average %s\n", load().c_str());
    service.stop();  // the service writes its stamps as it exits
    reportHops(stamps, idle, percentile(idle.shell_ms, 0.50));
  };
  if (idleOnly) {
    hopsThen();
    return 0;
  }

  // Three rounds: in each a second pane prints 50 MB while the first one is
  // typed into (the headset watches both), and the same flood runs in a
  // tmux server with no client, before the road's flood in odd rounds and
  // after it in even ones. The echo figures pool the rounds' keystrokes.
  constexpr int kFloodRounds = 3;
  const std::string floodFile = service.home() + "/flood-ms";
  const std::string flood = ombrel::bench::timed_flood(50000000, floodFile);
  const int before = topology->topology().terminals_size();
  std::set<uint32_t> known;
  for (const auto& t : topology->topology().terminals()) known.insert(t.id());
  const pid_t servicePid = service.process().pid();
  Figures during;
  std::vector<double> ratios, coreShares;
  auto shown = [](std::optional<double> ms) {
    char text[32];
    if (!ms) return std::string("over 300 s");
    std::snprintf(text, sizeof text, "%.2f s", *ms / 1000.0);
    return std::string(text);
  };
  for (int round = 1; round <= kFloodRounds; ++round) {
    std::optional<double> aloneMs;
    const bool aloneFirst = round % 2 == 1;
    if (aloneFirst) aloneMs = ombrel::bench::flood_without_client(kTmuxProgram, service.home(), 50000000);
    fs::remove(floodFile);
    std::string pane;
    if (tmux(service, {"split-window", "-d", "-P", "-F", "#{pane_id}", flood}, &pane) != 0) {
      std::cerr << "could not open the flooding pane\n";
      return 1;
    }
    pane = pane.substr(0, pane.find('\n'));
    // The new pane is the terminal no earlier topology held.
    auto second = headset.until(
        [&](const gen::Frame& f) {
          if (!f.has_topology() || f.topology().terminals_size() <= before) return false;
          for (const auto& t : f.topology().terminals())
            if (!known.count(t.id())) return true;
          return false;
        },
        10s);
    if (second) {
      for (const auto& t : second->topology().terminals())
        if (t.id() != terminal && known.insert(t.id()).second) headset.attach(t.id());
    } else {
      std::cerr << "the flooding pane did not appear in the topology; measuring anyway\n";
    }
    auto started = Clock::now();
    const double cpuBefore = processCpu(servicePid);
    // Keys count only while the flood runs.
    Figures figures = measure(headset, terminal, keystrokes, bare, shell, [&] { return fs::exists(floodFile); });
    const double typing = std::chrono::duration<double>(Clock::now() - started).count();
    auto floodMs = ombrel::bench::read_number(floodFile, 300s);
    // The service's share of the flood: until the flood ended and the last
    // rows went out.
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cores = (processCpu(servicePid) - cpuBefore) / floodSeconds;
    tmux(service, {"kill-pane", "-t", pane});
    if (!aloneFirst) aloneMs = ombrel::bench::flood_without_client(kTmuxProgram, service.home(), 50000000);
    const double ratio = floodMs && aloneMs ? *floodMs / *aloneMs : 0.0;
    if (ratio > 0) ratios.push_back(ratio);
    coreShares.push_back(cores);
    std::printf("flood round %d: %s through the road, %s in ombrel-tmux with no client (ratio %.2f; that flood %s), "
                "%zu keystrokes in %.1f s, service %.2f cores\n",
                round, shown(floodMs).c_str(), shown(aloneMs).c_str(), ratio, aloneFirst ? "first" : "second",
                figures.ms.size(), typing, cores);
    std::fflush(stdout);
    for (auto [to, from] : {std::pair{&during.ms, &figures.ms}, {&during.floor_ms, &figures.floor_ms},
                            {&during.shell_ms, &figures.shell_ms}})
      to->insert(to->end(), from->begin(), from->end());
    during.lost += figures.lost;
    during.floor_lost += figures.floor_lost;
    during.shell_lost += figures.shell_lost;
  }
  report("while a pane prints 50 MB", during, 2.0, std::nullopt, 3.0, std::nullopt);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty())
    std::printf("50 MB flood, road / no client, min / median / max of %zu rounds: %.2f / %.2f / %.2f (goal <= 1.30)\n",
                sorted.size(), sorted.front(), sorted[sorted.size() / 2], sorted.back());
  std::sort(coreShares.begin(), coreShares.end());
  std::printf("service during the floods: %.2f / %.2f / %.2f cores, peak resident memory %.1f MiB\n",
              coreShares.front(), coreShares[coreShares.size() / 2], coreShares.back(), peakMemoryMiB(servicePid));
  hopsThen();
  return 0;
}
