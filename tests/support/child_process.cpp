#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ombrel::testing {

ChildProcess::ChildProcess(Options options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    if (!options.environment.count(name)) env.push_back(entry);
  }
  for (auto& [k, v] : options.environment) env.push_back(k + "=" + v);
  // Made before the fork: the child of a many-threaded test program must not
  // allocate (a lock another thread held at the fork, the sanitizer
  // allocator's, stays taken in the child for ever).
  std::vector<char*> argv, envp;
  for (auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    if (options.pipeStdin) dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.inChild) options.inChild();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinFd_ = in[1];
  if (!options.pipeStdin) closeStdin();
  outThread_ = std::thread([state = state_, fd = out[0]] { pump(state, fd, state->out); });
  errThread_ = std::thread([state = state_, fd = err[0]] { pump(state, fd, state->err); });
}

ChildProcess::~ChildProcess() {
  if (!exitCode_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
  closeStdin();
  if (outThread_.joinable()) outThread_.detach();
  if (errThread_.joinable()) errThread_.detach();
}

void ChildProcess::pump(std::shared_ptr<State> state_, int fd, std::string& sink) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard guard(state_->lock);
    sink.append(buffer, static_cast<size_t>(n));
    state_->changed.notify_all();
  }
  close(fd);
  std::lock_guard guard(state_->lock);
  ++state_->pumpsDone;
  state_->changed.notify_all();
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
}

void ChildProcess::writeStdin(const std::string& text) {
  if (stdinFd_ >= 0) (void)!write(stdinFd_, text.data(), text.size());
}

// Once the child has been reaped its pid may belong to another process.
void ChildProcess::signal(int sig) {
  if (!exitCode_) kill(pid_, sig);
}

std::optional<std::string> ChildProcess::waitFor(std::string& sink, const std::string& needle,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto at = sink.find(needle);
    if (at != std::string::npos) {
      auto begin = sink.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      auto end = sink.find('\n', at);
      return sink.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    if (state_->changed.wait_until(guard, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor(state_->err, needle, timeout);
}

std::optional<std::string> ChildProcess::waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor(state_->out, needle, timeout);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the pipes drain: what the child wrote is read by the pump threads,
      // which a loaded machine may run late. A grandchild may keep the pipes
      // open, so the wait is bounded, though long enough for a late pump.
      std::unique_lock guard(state_->lock);
      state_->changed.wait_for(guard, std::chrono::seconds(5), [this] { return state_->pumpsDone == 2; });
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::stderrText() {
  std::lock_guard guard(state_->lock);
  return state_->err;
}

std::string ChildProcess::stdoutText() {
  std::lock_guard guard(state_->lock);
  return state_->out;
}

std::string ChildProcess::stdoutSince(size_t offset, std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  state_->changed.wait_for(guard, timeout, [&] { return state_->out.size() > offset || state_->pumpsDone == 2; });
  return state_->out.size() > offset ? state_->out.substr(offset) : std::string();
}

uint16_t portFromLine(const std::string& line) {
  auto at = line.find("listening on port ");
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(line.c_str() + at + 18));
}

}  // namespace ombrel::testing
