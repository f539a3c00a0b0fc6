#include "service/assistant/agent_runner.hpp"

#include "common/json_reading.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread_name.hpp"
#include "platform/descriptors.hpp"
#include "service/assistant/text_util.hpp"

extern char** environ;

namespace ombrel::service {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaximumChildLine = 16 * 1024 * 1024;

bool executableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> splitPath(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = value.find(':', start);
    std::string piece = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!piece.empty()) out.push_back(piece);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// UTF-8 with invalid bytes replaced.
std::string validUtf8(const std::string& bytes) { return text::encode(text::decode(bytes)); }

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string loginShell() {
  if (auto shell = environment("SHELL"); shell && !shell->empty()) return *shell;
  if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell) return entry->pw_shell;
  return "/bin/zsh";
}

}  // namespace

std::vector<std::string> AiAgent::askLoginShell(const std::string& shell, std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  platform::closeInheritedDescriptors(&actions);
  // Its own process group: whatever its start-up files start goes with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string command = "printf '%s' \"$PATH\"";
  std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-l"), const_cast<char*>("-c"),
                          command.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  // Reads until the end of the output or the limit; a background child of
  // the shell that keeps the pipe open does not hold it longer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool timedOut = false;
  char buffer[4096];
  while (output.size() <= 1024 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd ready{out[0], POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;  // the limit is checked above
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (timedOut) {
    // The whole group ends at the limit, the shell and what it started.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  // The output has ended: the shell exits at once or is ended at the limit.
  for (;;) {
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return splitPath(validUtf8(output));
}

namespace {

}  // namespace

// AiAgent

json AiAgent::Progress::json() const {
  const char* name = kind == Kind::status ? "status" : kind == Kind::step ? "step" : "thinking";
  return nlohmann::json{{"kind", name}, {"text", text}};
}

const std::vector<std::string>& AiAgent::loginShellPath() {
  static std::once_flag once;
  static std::vector<std::string>* value = nullptr;
  std::call_once(once, [] { value = new std::vector<std::string>(askLoginShell(loginShell(), std::chrono::seconds(5))); });
  return *value;
}

std::vector<std::string> AiAgent::searchPath() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& folder) {
    if (folder.empty() || !seen.insert(folder).second) return;
    out.push_back(folder);
  };
  for (const auto& folder : splitPath(environment("PATH").value_or(""))) add(folder);
  for (const auto& folder : loginShellPath()) add(folder);
  std::string home = homeDirectory().string();
  for (const std::string& folder :
       {home + "/.local/bin", home + "/.bun/bin", std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"),
        home + "/.npm-global/bin", home + "/.volta/bin", home + "/.cargo/bin", std::string("/usr/bin"),
        std::string("/bin"), std::string("/usr/sbin"), std::string("/sbin")})
    add(folder);
  return out;
}

std::optional<std::string> AiAgent::which(const std::string& name) {
  for (const auto& folder : searchPath()) {
    std::string candidate = folder + "/" + name;
    if (executableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<AiAgent::Access> AiAgent::terminalAccess(const TerminalEndpoint& endpoint,
                                                       std::optional<fs::path> executable) {
  fs::path exe;
  if (executable) {
    exe = *executable;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
  }
  fs::path binary = exe.parent_path() / "ombrel-desktop";
  if (!executableFile(binary)) return std::nullopt;
  return Access{binary.string(), endpoint.resolvedPath()};
}

std::optional<std::string> AiAgent::workingDirectory(const TerminalEndpoint& endpoint, const std::string& terminal) {
  int fd = -1;
  try {
    fd = TerminalEndpoint::open(endpoint.resolvedPath(), 3);
  } catch (const TerminalFailure&) {
    return std::nullopt;
  }
  std::string id = "ombrel-ai-" + text::uuid();
  json request{{"protocol", "pelk.terminal/2"},
               {"type", "request"},
               {"id", id},
               {"operation", "terminal.process.get"},
               {"params", {{"machine", "current"}, {"session", "current"}, {"terminal", terminal}}}};
  std::string line;
  try {
    line = request.dump() + "\n";
  } catch (const json::exception&) {
    ::close(fd);
    return std::nullopt;
  }
  ssize_t written;
  do {
    written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buffer;
  std::optional<std::string> answer;
  bool finished = false;
  while (!finished && buffer.size() <= 4'194'304) {
    char chunk[65'536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      json object = ombrel::readJsonOrDiscarded(std::string_view(buffer).substr(0, newline));
      buffer.erase(0, newline + 1);
      if (!object.is_object() || object.value("type", json()) != "response" || object.value("id", json()) != id)
        continue;
      finished = true;
      json result = object.value("result", json());
      if (result.is_object() && result.contains("value") && result["value"].is_object()) result = result["value"];
      if (result.is_object()) {
        for (const char* key : {"foreground_cwd", "cwd"}) {
          auto it = result.find(key);
          if (it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            answer = it->get<std::string>();
            break;
          }
        }
      }
      break;
    }
  }
  ::close(fd);
  return answer;
}

// AgentRunner

struct AgentRunner::Waiter {
  std::function<void(const AiAgent::Progress&)> progress;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::string summary;
  std::exception_ptr error;

  void finish(std::string value, std::exception_ptr failure) {
    {
      std::lock_guard guard(lock);
      if (done) return;
      done = true;
      summary = std::move(value);
      error = std::move(failure);
    }
    changed.notify_all();
  }
};

struct AgentRunner::Child {
  pid_t pid = -1;
  int input = -1;
  std::atomic<bool> ended{false};
  // Set once standard error has reached its end, so that the exit reason
  // sees every line the child wrote.
  std::mutex stderrLock;
  std::condition_variable stderrChanged;
  bool stderrDone = false;
  ~Child() { closeQuietly(input); }
};

std::shared_ptr<AgentRunner> AgentRunner::shared() {
  static auto* instance = new std::shared_ptr<AgentRunner>(create());
  return *instance;
}

std::shared_ptr<AgentRunner> AgentRunner::create() { return std::shared_ptr<AgentRunner>(new AgentRunner()); }

std::optional<AgentRunner::Command> AgentRunner::command(std::optional<fs::path> executable) {
  if (auto bin = environment("OMBREL_AGENT_BIN"); bin && !bin->empty() && executableFile(*bin))
    return Command{*bin, {}};
  std::error_code ec;
  fs::path exe = executable ? *executable : fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The agent script is a resource of the package, beside the programs' folder.
  fs::path script = exe.parent_path().parent_path() / "share/ombrel/ombrel-agent.js";
  if (!fs::is_regular_file(script, ec)) return std::nullopt;
  // The JavaScript runtime: ombrel-runtime beside the program, else Node.js
  // on the agent's search path.
  fs::path runtime = exe.parent_path() / "ombrel-runtime";
  if (executableFile(runtime)) return Command{runtime.string(), {script.string()}};
  if (auto node = AiAgent::which("node")) return Command{*node, {script.string()}};
  return std::nullopt;
}

void AgentRunner::writeLocked(const json& object) {
  if (!process_ || process_->input < 0) return;
  std::string line;
  try {
    line = object.dump() + "\n";
  } catch (const json::exception&) {
    return;
  }
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::send(process_->input, line.data() + written, line.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child has gone; its exit fails the pending runs
    written += static_cast<std::size_t>(n);
  }
}

void AgentRunner::startLocked() {
  if (process_ && !process_->ended.load()) return;
  auto cmd = command();
  if (!cmd)
    throw AiService::Failure(
        "The AI agent runner (ombrel-runtime and ombrel-agent.js) is missing from Ombrel Desktop; reinstall it");

  // Standard input is a socket so that writes after the child's end fail
  // with EPIPE instead of raising SIGPIPE.
  int input[2], output[2], errors[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
    throw AiService::Failure(std::string("Could not start the AI agent runner: ") + std::strerror(errno));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    int e = errno;
    closeQuietly(input[0]);
    closeQuietly(input[1]);
    throw AiService::Failure(std::string("Could not start the AI agent runner: ") + std::strerror(e));
  }
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {input[0], input[1], output[0], output[1]}) closeQuietly(fd);
    throw AiService::Failure(std::string("Could not start the AI agent runner: ") + std::strerror(e));
  }
  ::shutdown(input[1], SHUT_RD);

  std::vector<std::string> environmentEntries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    auto name = item.substr(0, item.find('='));
    if (name == "PATH" || name == "CLAUDECODE" || name == "CLAUDE_CODE_ENTRYPOINT" || name == "CLAUDE_CODE_SSE_PORT")
      continue;
    environmentEntries.emplace_back(item);
  }
  std::string path;
  for (const auto& folder : AiAgent::searchPath()) path += (path.empty() ? "" : ":") + folder;
  environmentEntries.push_back("PATH=" + path);
  std::vector<char*> envp;
  for (auto& entry : environmentEntries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{cmd->executable};
  args.insert(args.end(), cmd->arguments.begin(), cmd->arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  // The child gets its three pipes and nothing else of the service's.
  platform::closeInheritedDescriptors(&actions);
  std::string home = homeDirectory().string();
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd->executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeQuietly(input[0]);
  closeQuietly(output[1]);
  closeQuietly(errors[1]);
  if (rc != 0) {
    closeQuietly(input[1]);
    closeQuietly(output[0]);
    closeQuietly(errors[0]);
    throw AiService::Failure(std::string("Could not start the AI agent runner: ") + std::strerror(rc));
  }

  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->input = input[1];
  process_ = child;
  stderrTail_.clear();
  std::string started = "agent runner started: " + cmd->executable;
  for (const auto& arg : cmd->arguments) started += " " + arg;
  log(started);

  std::weak_ptr<AgentRunner> weak = weak_from_this();
  int errorFd = errors[0];
  std::thread([weak, child, errorFd] {
    setThreadName("ombrel.agent.err");
    std::string pending;
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(errorFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (auto self = weak.lock()) self->addStderrLine(child, std::move(line));
      }
      if (pending.size() > 64 * 1024) pending.erase(0, pending.size() - 64 * 1024);
    }
    ::close(errorFd);
    {
      std::lock_guard guard(child->stderrLock);
      child->stderrDone = true;
    }
    child->stderrChanged.notify_all();
  }).detach();

  int outputFd = output[0];
  std::thread([weak, child, outputFd] {
    setThreadName("ombrel.agent.out");
    std::string pending;
    bool discarding = false;  // inside a line past the length bound
    char buffer[65'536];
    while (true) {
      ssize_t n = ::read(outputFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0, newline;
      while ((newline = pending.find('\n', start)) != std::string::npos) {
        if (!discarding) {
          if (auto self = weak.lock()) self->receive(pending.substr(start, newline - start));
        }
        discarding = false;
        start = newline + 1;
      }
      pending.erase(0, start);
      if (pending.size() > kMaximumChildLine) {
        pending.clear();
        discarding = true;
      }
    }
    ::close(outputFd);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    {
      // A grandchild may keep standard error open; wait for it only briefly.
      std::unique_lock guard(child->stderrLock);
      child->stderrChanged.wait_for(guard, std::chrono::seconds(1), [&] { return child->stderrDone; });
    }
    child->ended.store(true);
    if (auto self = weak.lock()) self->exited(child, code);
  }).detach();
}

void AgentRunner::addStderrLine(const std::shared_ptr<Child>& child, std::string line) {
  std::string decoded = validUtf8(line);
  if (text::trimBlanks(decoded).empty()) return;
  std::lock_guard guard(lock_);
  if (process_ != child) return;
  stderrTail_.push_back(std::move(decoded));
  while (stderrTail_.size() > 5) stderrTail_.pop_front();
}

std::string AgentRunner::run(json message, std::function<void(const AiAgent::Progress&)> progress,
                             std::stop_token stop) {
  auto waiter = std::make_shared<Waiter>();
  waiter->progress = std::move(progress);
  uint64_t id;
  {
    std::lock_guard guard(lock_);
    id = ++nextId_;
  }
  {
    std::lock_guard guard(lock_);
    if (stop.stop_requested()) throw AiService::Cancelled();
    startLocked();
    pending_[id] = waiter;
    message["id"] = id;
    writeLocked(message);
  }
  std::stop_callback onStop(stop, [this, id] { cancel(id); });
  std::unique_lock guard(waiter->lock);
  waiter->changed.wait(guard, [&] { return waiter->done; });
  if (waiter->error) std::rethrow_exception(waiter->error);
  return waiter->summary;
}

void AgentRunner::cancel(uint64_t id) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    waiter = it->second;
    pending_.erase(it);
    writeLocked(json{{"type", "cancel"}, {"id", id}});
  }
  waiter->finish({}, std::make_exception_ptr(AiService::Cancelled()));
}

void AgentRunner::receive(const std::string& line) {
  json object = ombrel::readJsonOrDiscarded(line);
  if (!object.is_object()) return;
  auto idIt = object.find("id");
  auto typeIt = object.find("type");
  if (idIt == object.end() || !idIt->is_number() || typeIt == object.end() || !typeIt->is_string()) return;
  uint64_t id;
  if (idIt->is_number_unsigned()) {
    id = idIt->get<uint64_t>();
  } else if (idIt->is_number_integer()) {
    auto value = idIt->get<int64_t>();
    if (value < 0) return;
    id = static_cast<uint64_t>(value);
  } else {
    double value = idIt->get<double>();
    if (!(value >= 0 && value < 1.8e19)) return;
    id = static_cast<uint64_t>(value);
  }
  const auto& type = typeIt->get_ref<const std::string&>();
  if (type == "progress") {
    AiAgent::Progress progress;
    if (auto text = object.find("text"); text != object.end() && text->is_string()) progress.text = text->get<std::string>();
    auto kind = object.find("kind");
    if (kind != object.end() && *kind == "status")
      progress.kind = AiAgent::Progress::Kind::status;
    else if (kind != object.end() && *kind == "step")
      progress.kind = AiAgent::Progress::Kind::step;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard guard(lock_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      waiter = it->second;
    }
    if (waiter->progress) waiter->progress(progress);
  } else if (type == "done" || type == "error") {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard guard(lock_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      waiter = it->second;
      pending_.erase(it);
    }
    if (type == "done") {
      auto summary = object.find("summary");
      waiter->finish(summary != object.end() && summary->is_string() ? summary->get<std::string>() : std::string(),
                     nullptr);
    } else {
      auto message = object.find("message");
      std::string text = message != object.end() && message->is_string() ? message->get<std::string>()
                                                                          : std::string("The AI agent failed");
      waiter->finish({}, std::make_exception_ptr(AiService::Failure(text)));
    }
  }
}

void AgentRunner::exited(const std::shared_ptr<Child>& child, int status) {
  std::map<uint64_t, std::shared_ptr<Waiter>> taken;
  std::string reason;
  bool current = false;
  {
    std::lock_guard guard(lock_);
    if (process_ == child) {
      current = true;
      process_.reset();
      taken.swap(pending_);
      reason = stderrTail_.empty() ? "exit status " + std::to_string(status) : stderrTail_.back();
    }
  }
  log("agent runner exited (" + std::to_string(status) + ")");
  if (!current) return;
  for (auto& [id, waiter] : taken)
    waiter->finish({}, std::make_exception_ptr(AiService::Failure("The AI agent runner stopped: " + reason)));
}

}  // namespace ombrel::service
