/*
 * Runs a program in a process group of its own, feeds its input and gathers its output.
 * Child::start makes the pipes, spawns the program and gives each captured output a reader thread,
 * which fills an Output under its mutex. poll() collects the exit status without blocking, while
 * kill_and_wait() and the destructor end a program that still runs. Each Output also has a stop
 * pipe that wakes its reader, so the thread can be joined even if another process holds the output
 * open. A caller that wants late output calls finish_output() before taking the text, since taking
 * it stops the readers.
 */
#include "app/packs/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/descriptors.hpp"

extern char** environ;

namespace ombrel_desktop::packs {

namespace {

// Names that are to change are dropped first and then added back if they have a value, so no name
// appears twice. With A=1 and B=1 inherited, the changes {A: none, B: "2"} leave just B=2.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    std::string key = eq == std::string::npos ? text : text.substr(0, eq);
    if (changes.count(key)) continue;
    out.push_back(std::move(text));
  }
  for (const auto& [key, value] : changes)
    if (value) out.push_back(key + "=" + *value);
  return out;
}

}  // namespace

// Reads one output of the child until it ends or reading is stopped; a stop
// first takes what is already there.
void Child::Output::take(const char* data, size_t size) {
  // Counted before any filtering, so bytes of dropped lines count too.
  bytes += size;
  std::lock_guard lock(mutex);
  if (!keep.line) {
    text.append(data, size);
    return;
  }
  // With a line filter, text holds just the unfinished line, carried over from one call to the
  // next.
  while (size > 0) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    size_t piece = newline ? static_cast<size_t>(newline - data) : size;
    // A line may be exactly line_limit long. With a limit of 5, "abc" followed by "def\n" gives 3
    // + 3 > 5: the line is dropped, and overlong stays set up to the newline so that its tail is
    // not taken for a line.
    if (!overlong && text.size() + piece <= keep.line_limit) {
      text.append(data, piece);
    } else {
      overlong = true;
      text.clear();
      text.shrink_to_fit();
    }
    if (!newline) return;
    // Only the latest accepted line is kept, which bounds the memory however much the child
    // writes.
    if (!overlong && keep.line(text)) lastLine.swap(text);
    text.clear();
    overlong = false;
    data += piece + 1;
    size -= piece + 1;
  }
}

// Adds a last line without a newline if the filter accepts it. Takes no lock: the caller holds the
// mutex or has joined the reader.
std::string Child::Output::kept() const {
  if (!keep.line) return text;
  std::string out = lastLine;
  if (!overlong && !text.empty() && keep.line(text)) {
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

void Child::Output::read(int fd) {
  char buffer[65536];
  auto keep = [&](ssize_t n) { take(buffer, static_cast<size_t>(n)); };
  for (;;) {
    // If the stop pipe could not be made, stop[0] is -1, which poll() ignores; the reader then
    // ends only when the output does.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[1].revents) {
      // What the child wrote before it ended is in the pipe already.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      for (;;) {
        // An empty pipe now gives EAGAIN instead of blocking, and that ends the loop.
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) keep(n);
        else if (!(n < 0 && errno == EINTR)) break;
      }
      break;
    }
    if (!fds[0].revents) continue;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      keep(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  done = true;
}

Child::Output::~Output() {
  for (int fd : stop)
    if (fd >= 0) ::close(fd);
}

// The first argument is the path of the program; PATH is not searched. On failure the descriptors
// opened so far are closed and the system's error text is returned.
std::variant<Child, std::string> Child::start(const Options& options) {
  if (options.arguments.empty()) return std::string(std::strerror(EINVAL));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int out_file = -1;
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], out_file})
      if (fd >= 0) ::close(fd);
  };
  // O_CLOEXEC keeps these ends out of other programs started meanwhile, which could otherwise hold
  // a pipe open. The copies made by dup2 below do not carry the flag.
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close() may change errno.
    int e = errno;
    close_all();
    return std::string(std::strerror(e));
  }
  if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return std::string(std::strerror(e));
  }
  if (!options.capture_stdout && options.stdout_file) {
    out_file = ::open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_file < 0) {
      int e = errno;
      close_all();
      return std::string(std::strerror(e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe)
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else if (out_file >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_file, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.directory) posix_spawn_file_actions_addchdir_np(&actions, options.directory->c_str());
  // File actions run in the order they were added, so this comes after the dup2 calls, which still
  // need their source descriptors.
  ombrel::platform::closeInheritedDescriptors(&actions);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and so does a blocked one; the child gets the
  // default SIGPIPE and an empty mask whatever this process has set.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Its own process group, so that a kill reaches the programs it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env = environment_with(options.environment);
  std::vector<char*> envp, argv;
  // The pointers lead into env and args, so neither vector may change before the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number and does not set errno.
  if (rc != 0) {
    close_all();
    return std::string(std::strerror(rc));
  }
  Child child;
  child.pid_ = pid;
  if (in[0] >= 0) ::close(in[0]);
  child.stdin_fd_ = in[1];
  if (out_file >= 0) ::close(out_file);
  // The thread keeps a plain pointer to the Output, which stays valid when the Child is moved
  // because the Output lives on the heap.
  auto reader = [](int fd, const Options::Keep& keep) {
    auto output = std::make_unique<Output>(keep);
    if (::pipe2(output->stop, O_CLOEXEC) != 0) output->stop[0] = output->stop[1] = -1;
    output->reader = std::thread([fd, raw = output.get()] { raw->read(fd); });
    return output;
  };
  // This process must close its copy of the write end, or the reader would never see the end of
  // the output.
  if (options.capture_stdout) {
    ::close(out[1]);
    child.out_ = reader(out[0], options.stdout_keep);
  }
  if (options.capture_stderr) {
    ::close(err[1]);
    child.err_ = reader(err[0], options.stderr_keep);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      stdin_fd_(other.stdin_fd_),
      ended_(other.ended_),
      signalled_(other.signalled_),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  // Keeps the destructor of the moved-from object from killing the child or closing its input.
  other.pid_ = -1;
  other.stdin_fd_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !ended_) kill_and_wait();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stop_output();
}

// Blocks while the pipe is full. Closing the input tells the child that no more will come; a
// second call does nothing.
void Child::feed_and_close(const std::string& text) {
  if (stdin_fd_ < 0) return;
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Gives an error text, an empty optional while the child runs, or its status. The status is
// remembered, as waitpid() can collect it only once.
std::variant<std::optional<int>, std::string> Child::poll() {
  if (ended_) return std::optional<int>(status_);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::string(std::strerror(errno));
  if (rc == 0) return std::optional<int>();
  ended_ = true;
  // Programs it left running in its group would keep its output open.
  ::kill(-pid_, SIGKILL);
  if (WIFSIGNALED(status)) {
    signalled_ = true;
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    status_ = 128 + WTERMSIG(status);
  } else {
    status_ = WEXITSTATUS(status);
  }
  return std::optional<int>(status_);
}

void Child::kill_and_wait() {
  if (pid_ <= 0 || ended_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  signalled_ = WIFSIGNALED(status);
  status_ = signalled_ ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  stop_output();
}

bool Child::output_open() const { return (out_ && !out_->done) || (err_ && !err_->done); }

// Waits until both outputs have ended or the deadline passes, then stops the readers in either
// case.
void Child::finish_output(std::chrono::steady_clock::time_point deadline) {
  while (output_open() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_output();
}

void Child::stop_output() {
  // A program the child left behind (in a session of its own, out of reach of
  // the group kill) may hold the pipes open for ever: the readers take what
  // is there and end.
  for (Output* output : {out_.get(), err_.get()}) {
    if (!output || !output->reader.joinable()) continue;
    if (!output->done && output->stop[1] >= 0) (void)!::write(output->stop[1], "x", 1);
    output->reader.join();
  }
}

std::string Child::stdout_so_far() const {
  if (!out_) return {};
  std::lock_guard lock(out_->mutex);
  return out_->kept();
}

uint64_t Child::output_bytes() const { return (out_ ? out_->bytes.load() : 0) + (err_ ? err_->bytes.load() : 0); }

// Without a filter the text is moved out, so a second call returns nothing.
std::string Child::take_stdout() {
  stop_output();
  if (!out_) return {};
  return out_->keep.line ? out_->kept() : std::move(out_->text);
}

std::string Child::take_stderr() {
  stop_output();
  if (!err_) return {};
  return err_->keep.line ? err_->kept() : std::move(err_->text);
}

}  // namespace ombrel_desktop::packs
