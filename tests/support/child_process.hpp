#pragma once
// A real child process for tests: arguments, environment additions, pipes for
// standard input, output and error, line waits with time-outs, signals, exit.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
// Most tests that start programs give them a private folder.
#include "tests/support/temp_dir.hpp"

namespace ombrel::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;           // argv[0] is the program path
    std::map<std::string, std::string> environment;  // added to (or replacing in) the parent's
    bool pipeStdin = true;
    std::function<void()> inChild;  // runs in the child before exec (e.g. setuid)
  };
  explicit ChildProcess(Options options);
  ~ChildProcess();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void closeStdin();
  void writeStdin(const std::string& text);
  void signal(int sig);

  // Waits for a line of standard error that contains `needle`; returns it.
  // Waits default to the tests' common patience (a loaded machine is slow).
  std::optional<std::string> waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = kPatience);
  std::optional<std::string> waitForStdout(const std::string& needle, std::chrono::milliseconds timeout = kPatience);
  // Waits for the exit; the exit code, 128+signal for a signal, nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kPatience);

  std::string stderrText();
  std::string stdoutText();
  // Standard output from byte `offset` on, once there is any (empty on time-out).
  std::string stdoutSince(size_t offset, std::chrono::milliseconds timeout);

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::string out, err;
    int pumpsDone = 0;
  };
  static void pump(std::shared_ptr<State> state, int fd, std::string& sink);
  std::optional<std::string> waitFor(std::string& sink, const std::string& needle, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread outThread_, errThread_;
  std::optional<int> exitCode_;
};

// The port in a "listening on port N" line, or 0.
uint16_t portFromLine(const std::string& line);

}  // namespace ombrel::testing
