#include "app/extensions/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/extensions/inventory.hpp"
#include "app/extensions/strict_json.hpp"
#include "app/extensions/text.hpp"

extern char** environ;

namespace ombrel_desktop::extensions {

namespace fs = std::filesystem;

std::mutex RUNNING;

namespace runner {

namespace {

constexpr size_t kChunk = 8192;
constexpr int kChunksPerPoll = 16;

struct Output {
  std::string bytes;
  bool truncated = false;
};

// Moves what the child has written so far into the buffer without blocking.
void read_output(int fd, Output& out) {
  char chunk[kChunk];
  for (int i = 0; i < kChunksPerPoll; ++i) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return;
    size_t keep = out.bytes.size() < kOutputLimit ? std::min(static_cast<size_t>(n), kOutputLimit - out.bytes.size()) : 0;
    out.bytes.append(chunk, keep);
    if (keep < static_cast<size_t>(n)) out.truncated = true;
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "unknown exit";
}

// The memory the child holds (its resident set), in bytes; 0 when unknown.
uint64_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::mutex executable_lock;
fs::path executable_override;

}  // namespace

fs::path host_executable() {
  std::lock_guard lock(executable_lock);
  if (!executable_override.empty()) return executable_override;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

void set_host_executable(fs::path path) {
  std::lock_guard lock(executable_lock);
  executable_override = std::move(path);
}

nlohmann::ordered_json to_json(const RunResult& r) {
  return nlohmann::ordered_json{{"ok", r.ok}, {"status", r.status}, {"output", r.output}};
}

Result<RunResult> launch(const fs::path& folder, const fs::path& entry, std::optional<uint16_t> port,
                         const std::optional<nlohmann::json>& invocation, int timeout_seconds) {
  fs::path self = host_executable();
  if (self.empty()) return failure(system_text(errno ? errno : ENOENT));
  std::vector<std::string> args{self.string(), "--extension-host", port ? std::to_string(*port) : "none",
                                entry.string()};
  if (invocation) args.push_back(invocation->dump());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return failure("Couldn't run the extension: " + system_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return failure("Couldn't run the extension: " + system_text(rc));
  }

  Output out;
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  while (true) {
    read_output(pair[0], out);
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.status = describe(status);
      result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    if (done < 0 && errno != EINTR) {
      int e = errno;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(pair[0]);
      return failure("Couldn't run the extension: " + system_text(e));
    }
    // The runtime reserves tens of GiB of address space up front, so an
    // address-space limit would stop every extension: what it really holds is
    // watched instead.
    if (resident_bytes(pid) > kMemoryLimit) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.status = "Stopped after using more than " + std::to_string(kMemoryLimit >> 20) + " MiB of memory.";
      result.ok = false;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.status = "Timed out after " + std::to_string(timeout_seconds) + " seconds.";
      result.ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  read_output(pair[0], out);
  ::close(pair[0]);
  result.output = lossy_utf8(out.bytes);
  if (out.truncated) result.output += "\n[Output truncated at 64 KiB]";
  return result;
}

Result<RunResult> run_command(const fs::path& folder, const fs::path& entry, std::optional<uint16_t> port,
                              std::string_view command) {
  return launch(folder, entry, port, nlohmann::json{{"command", command}}, kCommandSeconds);
}

Result<nlohmann::json> run_provider(const fs::path& folder, const fs::path& entry, const nlohmann::json& provider) {
  std::string pattern = (fs::temp_directory_path() / "ombrel-drop-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return failure(system_text(errno));
  fs::path temporary(pattern);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{temporary};
  fs::path response = temporary / "result.json";
  nlohmann::json invocation{{"provider", provider}, {"response", response.string()}};
  auto run = launch(folder, entry, std::nullopt, invocation, kProviderSeconds);
  if (!run) return run.failed();
  if (!run->ok) return failure("Window drop provider " + run->status + "\n" + run->output);
  std::ifstream in(response, std::ios::binary);
  if (!in) return failure(system_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::read_strict(text);
  if (!value) return value.failed();
  return *value;
}

}  // namespace runner

Result<runner::RunResult> run(const fs::path& extensions, std::string_view id, std::string_view command,
                              std::optional<uint16_t> port) {
  std::unique_lock lock(RUNNING, std::try_to_lock);
  if (!lock.owns_lock()) return failure("An extension command is already running.");
  auto ext = load(extensions, id);
  if (!ext) return ext.failed();
  const CommandSpec* spec = nullptr;
  for (const auto& c : ext->commands)
    if (c.id == command) spec = &c;
  if (!spec) return failure("This extension command no longer exists. Refresh the list.");
  std::error_code ec;
  fs::path folder = fs::canonical(extensions / std::string(id), ec);
  if (ec) return failure(ec.message());
  if (!ext->version) return runner::launch(folder, spec->entry, port, std::nullopt, runner::kCommandSeconds);
  return runner::run_command(folder, spec->entry, port, command);
}

}  // namespace ombrel_desktop::extensions
