#include "terminal/multiplexer/process.hpp"

#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace pelk_tmux::process {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// A connected pair: [0] stays with the parent, [1] becomes the child's stream.
bool make_pair(Fd& parent, Fd& child, std::error_code& error) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  parent = Fd(sv[0]);
  child = Fd(sv[1]);
  return true;
}

std::vector<std::string> child_environment(const Spec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    bool removed = false;
    for (const auto& r : spec.env_remove) {
      if (r == name) {
        removed = true;
        break;
      }
    }
    for (const auto& [n, v] : spec.env_add) {
      if (n == name) removed = true;
    }
    if (!removed) env.push_back(std::move(entry));
  }
  // Additions in order; a later addition of the same name wins.
  std::vector<std::pair<std::string, std::string>> adds;
  for (const auto& [n, v] : spec.env_add) {
    bool replaced = false;
    for (auto& a : adds) {
      if (a.first == n) {
        a.second = v;
        replaced = true;
      }
    }
    if (!replaced) adds.emplace_back(n, v);
  }
  for (const auto& [n, v] : adds) env.push_back(n + "=" + v);
  return env;
}

}  // namespace

Child::Child(asio::any_io_executor executor, pid_t pid) : executor_(std::move(executor)), pid_(pid) {}

Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::kill() {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

std::unique_ptr<Child> Child::spawn(asio::any_io_executor executor, const Spec& spec, Stdio in, Stdio out, Stdio err,
                                    std::error_code& error) {
  error.clear();
  Fd pin, cin, pout, cout, perr, cerr;
  if (in == Stdio::piped && !make_pair(pin, cin, error)) return nullptr;
  if (out == Stdio::piped && !make_pair(pout, cout, error)) return nullptr;
  if (err == Stdio::piped && !make_pair(perr, cerr, error)) return nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto stream = [&](Stdio mode, Fd& childEnd, int target, int nullFlags) {
    if (mode == Stdio::piped) {
      posix_spawn_file_actions_adddup2(&actions, childEnd.fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
    }
  };
  stream(in, cin, 0, O_RDONLY);
  stream(out, cout, 1, O_WRONLY);
  stream(err, cerr, 2, O_WRONLY);
  // Nothing else of the service's reaches the child (nor the tmux server it may start).
  ombrel::platform::closeInheritedDescriptors(&actions);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore;
  argStore.push_back(spec.program);
  for (const auto& a : spec.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = spec.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::error_code(rc, std::generic_category());
    return nullptr;
  }
  std::unique_ptr<Child> child(new Child(executor, pid));
  using socket = asio::local::stream_protocol::socket;
  if (in == Stdio::piped) child->in_.emplace(executor, asio::local::stream_protocol(), pin.release());
  if (out == Stdio::piped) child->out_.emplace(executor, asio::local::stream_protocol(), pout.release());
  if (err == Stdio::piped) child->err_.emplace(executor, asio::local::stream_protocol(), perr.release());
  (void)sizeof(socket);
  return child;
}

asio::awaitable<int> Child::wait() {
  if (reaped_) co_return status_;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor d(executor_, pidfd);
    boost::system::error_code ec;
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::steady_timer timer(executor_);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, pidfd >= 0 ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      co_return status;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Reaped elsewhere (or never ours): nothing left to wait for.
      reaped_ = true;
      status_ = 0;
      co_return 0;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::string> read_all(asio::local::stream_protocol::socket& socket) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

}  // namespace pelk_tmux::process
