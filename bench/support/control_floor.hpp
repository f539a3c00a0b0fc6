#pragma once
// The floor of keystroke echo: a bare tmux control-mode client of the same
// server types a key into a quiet pane with send-keys and times the %output
// line that carries the echo. The keystroke benchmarks print it beside their
// own figure, measured in the same run under the same load.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrel::bench {

// Milliseconds between keystrokes at a human pace: 20 to 200, at random.
class HumanPace {
 public:
  explicit HumanPace(unsigned seed = 7) : rng_(seed) {}
  std::chrono::milliseconds next() { return std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(rng_)); }
  void pause() { std::this_thread::sleep_for(next()); }

 private:
  std::mt19937 rng_;
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

// Starts `words` with standard input from `in` (unless -1) and standard
// output to `out`, closing `close_in_child` there; the process id, or -1.
inline pid_t spawn_with(std::vector<std::string> words, int in, int out, std::vector<int> close_in_child) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  // Nothing else of this process goes along: a pipe end held by a child would
  // keep another child's pipe open after its reader went away.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Runs `tmux -S socket args...` and returns its standard output (empty on failure).
inline std::string tmux_output(const std::string& tmux, const std::string& socket, std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> words{tmux, "-S", socket};
  words.insert(words.end(), args.begin(), args.end());
  // A server that the command starts keeps the output it was given: the
  // pipe is read only by commands that answer and leave.
  const bool starts_server = std::find(words.begin(), words.end(), "new-session") != words.end();
  int sink = starts_server ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : out[1];
  pid_t pid = spawn_with(words, -1, sink, {out[0]});
  if (starts_server) ::close(sink);
  ::close(out[1]);
  std::string text;
  if (pid > 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A shell command that prints `bytes` bytes of base64 text and then writes
// the milliseconds it took to `result`.
inline std::string timed_flood(long bytes, const std::string& result) {
  return "s=$(date +%s%N); head -c " + std::to_string(bytes * 3 / 4) + " /dev/urandom | base64; echo $(( ($(date +%s%N) - s) / 1000000 )) > '" +
         result + "'; exec sleep 3600";
}

// Waits up to `limit` for `file` to hold a number; nothing on time-out.
inline std::optional<double> read_number(const std::string& file, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      double v = 0;
      bool got = std::fscanf(f, "%lf", &v) == 1;
      std::fclose(f);
      if (got) return v;
    }
  }
  return std::nullopt;
}

// The same flood in a pane of a fresh server of `tmux` that no client is
// attached to: milliseconds, or nothing when it did not finish in time.
inline std::optional<double> flood_without_client(const std::string& tmux, const std::string& dir, long bytes) {
  // A socket of its own each time: a server told to exit a moment ago may
  // still hold the last one, and a new client would reach it as it goes.
  static std::atomic<int> runs{0};
  const std::string socket = dir + "/alone-" + std::to_string(++runs) + ".sock", result = dir + "/alone-ms";
  std::remove(result.c_str());  // a result of an earlier run is not this one's
  tmux_output(tmux, socket,
              {"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", timed_flood(bytes, result)});
  auto ms = read_number(result, std::chrono::seconds(300));
  tmux_output(tmux, socket, {"kill-server"});
  return ms;
}

class ControlFloor {
 public:
  // What the floor's window runs: `cat`, whose echo the terminal itself
  // makes, or the server's default shell, which echoes each key itself as
  // the road's terminal does.
  enum class Echo { Terminal, Shell };

  // Opens such a window in `session` of the server on `socket` and attaches
  // a control-mode client to it.
  ControlFloor(const std::string& tmux, const std::string& socket, const std::string& session, Echo echo = Echo::Terminal)
      : echo_(echo) {
    std::vector<std::string> words{"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", session + ":"};
    if (echo == Echo::Terminal) words.push_back("exec cat >/dev/null");
    pane_ = tmux_output(tmux, socket, words);
    if (pane_.empty()) return;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn_with({tmux, "-S", socket, "-C", "attach-session", "-t", pane_}, in[0], out[1], {in[1], out[0]});
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ <= 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      return;
    }
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ControlFloor(const ControlFloor&) = delete;
  ControlFloor& operator=(const ControlFloor&) = delete;
  ~ControlFloor() {
    if (to_ >= 0) ::close(to_);  // the client leaves at the end of its input
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
  }

  bool ok() const { return pid_ > 0; }
  const std::string& pane() const { return pane_; }

  // One key typed through the bare client: milliseconds until its echo came
  // back as %output, or nothing within `limit`.
  std::optional<double> keystroke(char key, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!ok()) return std::nullopt;
    if (++typed_ % 40 == 0) {
      // A fresh line now and then (the shell's line is erased instead of
      // run); its echo is over before the timed key goes.
      const std::string enter = "send-keys -t " + pane_ + (echo_ == Echo::Terminal ? " Enter\n" : " C-u\n");
      if (::write(to_, enter.data(), enter.size()) != static_cast<ssize_t>(enter.size())) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::unique_lock guard(lock_);
    want_ = key;
    seen_ = false;
    const std::string command = "send-keys -t " + pane_ + " -l " + std::string(1, key) + "\n";
    const auto sent = std::chrono::steady_clock::now();
    guard.unlock();
    if (::write(to_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return std::nullopt;
    guard.lock();
    if (!changed_.wait_for(guard, limit, [&] { return seen_; })) return std::nullopt;
    return std::chrono::duration<double, std::milli>(at_ - sent).count();
  }

 private:
  void read_lines() {
    std::string pending;
    const std::string prefix = "%output " + pane_ + " ";
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return;
      const auto now = std::chrono::steady_clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (pending.compare(start, prefix.size(), prefix) != 0) continue;
        std::lock_guard guard(lock_);
        // The echo of one typed letter is that letter alone.
        if (want_ && !seen_ && nl == start + prefix.size() + 1 && pending[nl - 1] == *want_) {
          seen_ = true;
          at_ = now;
          changed_.notify_all();
        }
      }
      pending.erase(0, start);
    }
  }

  Echo echo_;
  std::string pane_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<char> want_;
  unsigned typed_ = 0;
  bool seen_ = false;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace ombrel::bench
