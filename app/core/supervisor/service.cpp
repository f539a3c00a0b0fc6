#include "app/core/supervisor/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>

#include "app/core/shell/driver_probes.hpp"
#include "app/core/supervisor/service_files.hpp"
#include "common/private_file.hpp"
#include "common/thread_name.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace ombrel_desktop::service {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* stateText(State state) {
  switch (state) {
    case State::starting: return "starting";
    case State::running: return "running";
    case State::restarting: return "restarting";
    case State::stopped: return "stopped";
  }
  return "stopped";
}

nlohmann::ordered_json Snapshot::toJson() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["state"] = stateText(state);
  out["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
  out["uptime_secs"] = uptime_secs ? nlohmann::ordered_json(*uptime_secs) : nlohmann::ordered_json(nullptr);
  out["restarts"] = restarts;
  out["last_exit"] = last_exit ? nlohmann::ordered_json(*last_exit) : nlohmann::ordered_json(nullptr);
  out["args"] = args;
  return out;
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

const char* signalName(int n) {
  switch (n) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 9: return "SIGKILL";
    case 10: return "SIGBUS";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    default: return "signal";
  }
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Waits for our child; the raw status, or none when the wait failed.
std::optional<int> waitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// True when something accepts connections on 127.0.0.1:port within 300 ms.
bool portAnswers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

template <typename F>
bool spawnThread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Reads a stream one line at a time (up to and including a newline, or the
// last bytes before its end) and hands each line on; closes it at the end.
void readLines(int fd, const std::function<void(std::string_view)>& line) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      line(std::string_view(pending).substr(start, nl + 1 - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) line(pending);
  ::close(fd);
}

}  // namespace

// Follows a growing log file, handing on each complete line as "stderr".
class LogFollower {
 public:
  static std::unique_ptr<LogFollower> start(std::shared_ptr<Service> service, const fs::path& path, bool fromEnd) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fromEnd && ::lseek(fd, 0, SEEK_END) < 0) {
      ::close(fd);
      return nullptr;
    }
    auto follower = std::unique_ptr<LogFollower>(new LogFollower());
    auto stop = follower->stop_;
    try {
      follower->thread_ = std::thread([service, fd, stop] {
        ombrel::setThreadName(service->name() + " log");
        follow(*service, fd, *stop);
      });
    } catch (const std::system_error&) {
      ::close(fd);
      return nullptr;
    }
    return follower;
  }

  ~LogFollower() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  LogFollower() = default;

  static void follow(Service& service, int fd, std::atomic<bool>& stop) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // a read error drops the partial line
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
          service.emit("stderr", std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
        continue;
      }
      if (stop.load()) {
        if (!pending.empty()) service.emit("stderr", pending);
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    ::close(fd);
  }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

std::shared_ptr<Service> Service::create(ServiceConfig config, std::shared_ptr<Log> log) {
  return std::shared_ptr<Service>(new Service(std::move(config), std::move(log)));
}

Service::Service(ServiceConfig config, std::shared_ptr<Log> log) : config_(std::move(config)), log_(std::move(log)) {}

Service::~Service() { closeFd(stdin_); }

bool Service::start(AppHandle app, StateListener listener) {
  {
    std::lock_guard guard(listenerLock_);
    listener_ = std::move(listener);
  }
  app_ = std::move(app);
  std::optional<Adoption> adoption;
  if (config_.detached) {
    std::vector<std::string> names{config_.name};
    if (config_.legacyName) names.push_back(*config_.legacyName);
    for (const auto& candidate : names) {
      auto file = pid_file_for(candidate, config_.program);
      if (!file) continue;
      auto pid = readPidFile(*file);
      if (pid && isOrphanedCopy(*pid, config_.program, app_.executable)) {
        adoption = Adoption{*pid, *file};
        break;
      }
    }
  } else if (config_.attached) {
    if (auto file = pid_file_for(config_.name, config_.program)) {
      auto pid = readPidFile(*file);
      std::error_code ec;
      fs::remove(*file, ec);
      if (pid && isOrphanedCopy(*pid, config_.program, app_.executable)) {
        note("stopping " + config_.name + " (pid " + std::to_string(*pid) + ") left running by a previous instance");
        ::kill(static_cast<pid_t>(*pid), SIGTERM);
      }
    }
  }
  auto self = shared_from_this();
  return spawnThread([self, adoption] {
    ombrel::setThreadName(self->name() + " supervisor");
    self->supervise(adoption);
  });
}

bool Service::shuttingDown() const {
  std::lock_guard guard(lock_);
  return shuttingDown_;
}

void Service::set_state(State state) {
  {
    std::lock_guard guard(lock_);
    state_ = state;
  }
  std::lock_guard guard(listenerLock_);
  if (listener_) listener_(config_.name, state);
}

void Service::note(const std::string& text) {
  std::string line = "[Ombrel Desktop] " + text;
  writeStderr(line + "\n");
  log_->push(config_.name, "app", std::move(line));
}

void Service::emit(const std::string& stream, std::string_view bytes) {
  if (stream == "stdout") writeStdout(bytes);
  else writeStderr(bytes);
  std::string text = pelk_tmux::text::lossy_utf8(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log_->push(config_.name, stream, std::move(text));
}

Snapshot Service::snapshot() const {
  std::lock_guard guard(lock_);
  Snapshot out;
  out.name = config_.name;
  out.state = state_;
  out.pid = pid_;
  if (started_ && state_ == State::running)
    out.uptime_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *started_).count());
  out.restarts = restarts_;
  out.last_exit = lastExit_;
  out.args = config_.args;
  return out;
}

void Service::restart() {
  std::optional<uint32_t> pid;
  {
    std::lock_guard guard(lock_);
    restartRequested_ = true;
    closeFd(stdin_);
    pid = pid_;
    changed_.notify_all();
  }
  if (pid) ::kill(static_cast<pid_t>(*pid), SIGTERM);
}

Service::ShutdownWait Service::begin_shutdown(bool force) {
  uint32_t pid = 0;
  bool alreadySent = false;
  {
    std::lock_guard guard(lock_);
    shuttingDown_ = true;
    closeFd(stdin_);
    if (!pid_) {
      changed_.notify_all();
      return {};
    }
    pid = *pid_;
    alreadySent = terminateSent_;
    terminateSent_ = true;
    changed_.notify_all();
  }
  if (force || !config_.detached) {
    if (!alreadySent) ::kill(static_cast<pid_t>(pid), SIGTERM);
    return {true, pid};
  }
  if (!alreadySent) note("leaving " + config_.name + " (pid " + std::to_string(pid) + ") running; the next start adopts it");
  return {};
}

void Service::waitDelay(std::chrono::seconds delay) {
  std::unique_lock guard(lock_);
  auto deadline = Clock::now() + delay;
  changed_.wait_until(guard, deadline, [&] { return restartRequested_ || shuttingDown_; });
}

void shutdown_all(const std::vector<std::shared_ptr<Service>>& services, bool force) {
  std::vector<std::pair<std::shared_ptr<Service>, uint32_t>> waits;
  for (const auto& service : services) {
    auto wait = service->begin_shutdown(force);
    if (wait.wait) waits.emplace_back(service, wait.pid);
  }
  for (auto& [service, pid] : waits) {
    bool ended;
    {
      std::unique_lock guard(service->lock_);
      // Bindings are passed by init-capture: clang 14 cannot capture them.
      ended = service->changed_.wait_for(guard, 3s, [&s = service, pid = pid] { return s->pid_ != pid; });
    }
    if (ended) continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    auto deadline = Clock::now() + 500ms;
    while (processExists(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
}

namespace {

struct Spawned {
  pid_t pid = -1;
  int stdinWrite = -1;
  int stdoutRead = -1;
  int stderrRead = -1;
};

// Starts the program; the error text on failure.
std::variant<Spawned, std::string> spawn(const ServiceConfig& config, const std::vector<std::string>& args,
                                         const std::optional<fs::path>& logFile) {
  Spawned out;
  int in[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int logFd = -1, nullFd = -1;
  auto cleanup = [&] {
    for (int* fd : {&in[0], &in[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &logFd, &nullFd}) closeFd(*fd);
  };
  if (config.detached) {
    if (!logFile) return std::string("no private folder for the log file");
    logFd = ::open(logFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFd < 0) return logFile->string() + ": " + std::strerror(errno);
  } else {
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      std::string error = std::strerror(errno);
      cleanup();
      return error;
    }
  }
  if (config.attached) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      std::string error = std::strerror(errno);
      cleanup();
      return error;
    }
  } else {
    nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, config.attached ? in[0] : nullFd, 0);
  posix_spawn_file_actions_adddup2(&actions, config.detached ? logFd : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, config.detached ? logFd : errPipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The detached instance outlives the app: a session of its own keeps the
  // terminal's hang-up and interrupt away from it.
  if (config.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> words;
  words.push_back(config.program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Not the settings that keep the GL driver out of the app's own start: the
  // services' terminals run the user's programs.
  auto environment = driver_probes::child_environment();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, config.program.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    cleanup();
    return std::string(std::strerror(rc));
  }
  out.pid = pid;
  std::swap(out.stdinWrite, in[1]);
  std::swap(out.stdoutRead, outPipe[0]);
  std::swap(out.stderrRead, errPipe[0]);
  cleanup();
  return out;
}

std::string describeEnd(const std::optional<int>& status) {
  if (!status) return "ended (status unknown)";
  if (WIFSIGNALED(*status)) {
    int n = WTERMSIG(*status);
    return "ended by signal " + std::to_string(n) + " (" + signalName(n) + ")";
  }
  if (WIFSTOPPED(*status)) return "ended";
  return "exited with status " + std::to_string(WEXITSTATUS(*status));
}

bool quitsTheApp(const std::optional<int>& status) {
  if (!status) return false;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status) == 0;
  if (WIFSIGNALED(*status)) {
    int n = WTERMSIG(*status);
    return n == SIGHUP || n == SIGINT || n == SIGTERM;
  }
  return false;
}

}  // namespace

void Service::supervise(std::optional<Adoption> adoption) {
  auto self = shared_from_this();
  for (bool firstRound = true;; firstRound = false) {
    if (shuttingDown()) return;

    std::string end;
    std::optional<int> status;  // set only when our own wait succeeded
    bool adopted = false;
    if (firstRound && adoption) {
      adopted = true;
      {
        std::lock_guard guard(lock_);
        pid_ = adoption->pid;
        started_ = Clock::now();
      }
      set_state(State::running);
      note("adopted " + config_.name + " (pid " + std::to_string(adoption->pid) +
           "), which an earlier start of this app left running");
      std::unique_ptr<LogFollower> follower;
      if (auto file = log_file_for(config_.name, config_.program)) follower = LogFollower::start(self, *file, true);
      while (processExists(adoption->pid)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 500ms);
      }
      follower.reset();
      std::error_code ec;
      fs::remove(adoption->pidFile, ec);
      end = "ended";
    } else {
      set_state(State::starting);
      std::vector<std::string> args = config_.args;
      if (config_.attached) args.insert(args.end(), {"--exit-on-stdin-close", "--parent-pid", std::to_string(::getpid())});
      // The detached instance is told who started it too: an app killed before
      // the instance first looks at its parent would otherwise never be missed.
      else if (config_.detached) args.insert(args.end(), {"--parent-pid", std::to_string(::getpid())});
      std::optional<fs::path> logFile;
      if (config_.detached) {
        logFile = log_file_for(config_.name, config_.program);
      }
      auto spawned = spawn(config_, args, logFile);
      if (auto* error = std::get_if<std::string>(&spawned)) {
        note("cannot start " + config_.program.string() + ": " + *error);
        std::chrono::seconds delay;
        {
          std::lock_guard guard(lock_);
          ++restarts_;
          delay = delay_;
          // This attempt answered any restart request; left set, the request
          // would cut every later wait short and the retries would spin.
          restartRequested_ = false;
        }
        set_state(State::restarting);
        waitDelay(delay);
        std::lock_guard guard(lock_);
        delay_ = 2 * std::min(delay, std::chrono::seconds(15));
        continue;
      }
      Spawned child = std::get<Spawned>(spawned);
      uint32_t pid = static_cast<uint32_t>(child.pid);
      bool stopAtOnce = false;
      {
        std::lock_guard guard(lock_);
        if (shuttingDown_) {
          stopAtOnce = true;
        } else {
          pid_ = pid;
          closeFd(stdin_);
          stdin_ = child.stdinWrite;
          child.stdinWrite = -1;
          started_ = Clock::now();
          restartRequested_ = false;
          terminateSent_ = false;
        }
      }
      if (stopAtOnce) {
        closeFd(child.stdinWrite);
        closeFd(child.stdoutRead);
        closeFd(child.stderrRead);
        ::kill(child.pid, SIGTERM);
        bool ended = false;
        for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
          int st = 0;
          if (::waitpid(child.pid, &st, WNOHANG) == child.pid) {
            ended = true;
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
        if (!ended) {
          ::kill(child.pid, SIGKILL);
          waitChild(child.pid);
        }
        set_state(State::stopped);
        return;
      }
      auto pidFile = pid_file_for(config_.name, config_.program);
      if (pidFile) ombrel::writeAtomic(*pidFile, std::to_string(pid), 0600);
      set_state(State::running);
      note("started " + config_.name + " (pid " + std::to_string(pid) + ") " + join(config_.args));
      for (auto [fd, stream] : {std::pair{child.stdoutRead, "stdout"}, std::pair{child.stderrRead, "stderr"}}) {
        if (fd < 0) continue;
        std::string streamName = stream;
        if (!spawnThread([self, fd = fd, streamName] {
              ombrel::setThreadName(self->name() + " " + streamName);
              readLines(fd, [&](std::string_view line) { self->emit(streamName, line); });
            }))
          ::close(fd);
      }
      std::unique_ptr<LogFollower> follower;
      if (config_.detached && logFile) follower = LogFollower::start(self, *logFile, false);
      status = waitChild(child.pid);
      follower.reset();
      if (pidFile) {
        std::error_code ec;
        fs::remove(*pidFile, ec);
      }
      end = describeEnd(status);
    }

    uint64_t ranSecs = 0;
    bool restartRequested, shutting;
    {
      std::lock_guard guard(lock_);
      pid_.reset();
      closeFd(stdin_);
      terminateSent_ = false;
      lastExit_ = end;
      if (started_) ranSecs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *started_).count());
      started_.reset();
      restartRequested = restartRequested_;
      shutting = shuttingDown_;
      changed_.notify_all();
    }

    if (shutting) {
      set_state(State::stopped);
      return;
    }
    if (restartRequested) {
      note(config_.name + " " + end + "; restarting on request");
      std::lock_guard guard(lock_);
      delay_ = 1s;
      continue;
    }
    if (!config_.independent && quitsTheApp(status)) {
      note(config_.name + " " + end + "; quitting");
      set_state(State::stopped);
      if (app_.exit) app_.exit(0);
      return;
    }
    bool cleanExit = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (config_.detached && (adopted || (cleanExit && ranSecs >= 2))) {
      note(config_.name + " " + end + "; starting it again");
      std::lock_guard guard(lock_);
      delay_ = 1s;
      continue;
    }
    std::chrono::seconds delay;
    {
      std::lock_guard guard(lock_);
      delay = ranSecs >= 60 ? 1s : delay_;
    }
    if (config_.probePort && ranSecs <= 9 && portAnswers(*config_.probePort)) {
      note("port " + std::to_string(*config_.probePort) + " is held by another process, so " + config_.name +
           " can't listen. Stop the other copy.");
    }
    {
      std::lock_guard guard(lock_);
      ++restarts_;
    }
    set_state(State::restarting);
    note(config_.name + " " + end + "; restarting in " + std::to_string(delay.count()) + " s");
    waitDelay(delay);
    std::lock_guard guard(lock_);
    delay_ = 2 * std::min(delay, std::chrono::seconds(15));
  }
}

}  // namespace ombrel_desktop::service
