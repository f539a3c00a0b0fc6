// Keystroke to echoed rows through the whole terminal road: headset → link
// relay TLS → terminal sync TLS (inside relay destination 1) → hub → terminal
// service → ombrel-tmux, and back. The real service program runs in a private
// home. Prints p50/p99 over the keystrokes, idle and while a second pane
// prints 50 MB; asserts nothing.
//
//   bench-terminal-sync [keystrokes=1000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tests/e2e/terminal_road.hpp"

using namespace ombrel::e2e;

namespace {

struct Figures {
  std::vector<double> ms;
  int lost = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[index];
}

bool rowsShow(const gen::Frame& frame, uint32_t terminal, const std::string& text) {
  return frame.has_rows() && frame.rows().terminal() == terminal && rowText(frame.rows()).find(text) != std::string::npos;
}

// Types one letter at a time on the shell's command line and times the rows
// that show it; the line is cleared every 40 letters.
Figures measure(SyncHeadset& headset, uint32_t terminal, int keystrokes) {
  Figures figures;
  std::string line;
  uint32_t round = 0;
  for (int i = 0; i < keystrokes; ++i) {
    if (line.size() >= 40 || line.empty()) {
      // A fresh marker starts each line so that old rows cannot match.
      line = "#" + std::to_string(++round) + ":";
      headset.type(terminal, "\x15" + line);
      headset.until([&](const gen::Frame& f) { return rowsShow(f, terminal, line); }, 10s);
    }
    line.push_back(char('a' + i % 26));
    auto sent = Clock::now();
    headset.type(terminal, line.substr(line.size() - 1));
    auto shown = headset.until([&](const gen::Frame& f) { return rowsShow(f, terminal, line); }, 5s);
    if (!shown) {
      ++figures.lost;
      continue;
    }
    figures.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  headset.type(terminal, "\x15");
  return figures;
}

void report(const char* title, const Figures& figures) {
  std::printf("%-32s n=%zu lost=%d p50=%.2f ms p99=%.2f ms max=%.2f ms\n", title, figures.ms.size(), figures.lost,
              percentile(figures.ms, 0.50), percentile(figures.ms, 0.99), percentile(figures.ms, 1.0));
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
  const int keystrokes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  ServiceRun service;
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
  headset.type(terminal, "clear\r");
  std::this_thread::sleep_for(500ms);

  report("idle", measure(headset, terminal, keystrokes));

  // A second pane prints 50 MB while the first one is typed into; the
  // headset watches both.
  const std::string floodFile = service.home() + "/flood-ms";
  const std::string flood = "s=$(date +%s%N); head -c 37500000 /dev/urandom | base64; echo $(( ($(date +%s%N) - s) / 1000000 )) > " +
                            floodFile + "; sleep 3600";
  if (tmux(service, {"split-window", "-d", flood}) != 0) {
    std::cerr << "could not open the flooding pane\n";
    return 1;
  }
  auto second = headset.until([&](const gen::Frame& f) { return f.has_topology() && f.topology().terminals_size() > 1; }, 10s);
  if (second) {
    for (const auto& t : second->topology().terminals())
      if (t.id() != terminal) headset.attach(t.id());
  } else {
    std::cerr << "the flooding pane did not appear in the topology; measuring anyway\n";
  }
  auto started = Clock::now();
  report("while a pane prints 50 MB", measure(headset, terminal, keystrokes));
  std::string floodMs;
  std::ifstream(floodFile) >> floodMs;
  std::printf("(the keystrokes took %.1f s; the 50 MB flood took %s)\n",
              std::chrono::duration<double>(Clock::now() - started).count(),
              floodMs.empty() ? "longer" : (floodMs + " ms").c_str());
  service.stop();
  return 0;
}
