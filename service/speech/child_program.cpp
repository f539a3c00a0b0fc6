/*
 * Starts outside programs with posix_spawnp, giving each a clean signal state and only the
 * standard streams chosen for it. Both entry points build the argument array, the stream actions
 * and the spawn attributes the same way. They differ in what follows: one reads the output to its
 * end and then collects the exit status, the other leaves the reaping to a detached thread and
 * returns at once.
 */
#include "service/speech/child_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/thread_name.hpp"
#include "platform/descriptors.hpp"

extern char** environ;

namespace ombrel::speech {

namespace {

// Inherited entries whose name is in `extra` are dropped, so no name occurs twice: PATH=/bin with
// an extra PATH of /opt gives just PATH=/opt.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers borrow from `texts`, which must stay alive and unchanged until the spawn call
// returns. The closing null ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Children start with no blocked signals and default handlers, whatever the
// spawning thread had.
void cleanSignals(posix_spawnattr_t* attributes, short flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &all);
  posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// Gives -1 for a child killed by a signal as well as for a failed wait; an interrupted wait is
// repeated.
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard streams of a child we start: /dev/null, except the input
// when it comes from `inputPipe` and the output when it goes to `outputPipe`.
void nullStreams(posix_spawn_file_actions_t* actions, int outputPipe, int inputPipe = -1) {
  if (inputPipe >= 0)
    posix_spawn_file_actions_adddup2(actions, inputPipe, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputPipe >= 0)
    posix_spawn_file_actions_adddup2(actions, outputPipe, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Comes last, as the pipe ends must be duplicated onto the standard streams before inherited
  // descriptors are closed.
  platform::closeInheritedDescriptors(actions);
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                         ProgramOutput output) {
  ProgramResult result;
  if (arguments.empty()) {
    result.error = "no program";
    return result;
  }
  std::vector<std::string> args = arguments;
  auto argv = pointers(args);
  auto envTexts = mergedEnvironment(environment);
  auto envp = pointers(envTexts);
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of programs started meanwhile by other threads; the child's
  // duplicate on standard output does not carry the flag.
  if (output == ProgramOutput::capture && pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  nullStreams(&actions, fds[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  cleanSignals(&attributes, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // This process must give up its write end, or the read loop below would never see the end of the
  // output.
  if (fds[1] >= 0) close(fds[1]);
  // posix_spawnp returns the error number itself, so `errno` is not consulted.
  if (rc != 0) {
    if (fds[0] >= 0) close(fds[0]);
    result.error = std::strerror(rc);
    return result;
  }
  result.started = true;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // would never exit.
  if (fds[0] >= 0) {
    char buffer[16384];
    for (;;) {
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  result.exitStatus = waitFor(pid);
  return result;
}

std::string startDetached(const std::vector<std::string>& arguments, int input, int output) {
  if (arguments.empty()) return "no program";
  std::vector<std::string> args = arguments;
  auto argv = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  nullStreams(&actions, output, input);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  cleanSignals(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::strerror(rc);
  // Without a wait the ended child would stay a zombie for as long as this process runs. `input`
  // and `output` remain the caller's to close.
  std::thread([pid] {
    setThreadName("ombrel.reap");
    waitFor(pid);
  }).detach();
  return {};
}

}  // namespace ombrel::speech
