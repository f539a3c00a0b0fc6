// Linked into every test program: the program runs with a private, empty home
// folder and a plain shell, so the login shells that tests start (tmux panes,
// the AI agent's PATH probe) read none of the start-up files of whoever runs
// the tests. A slow or stuck ~/.bashrc or ~/.profile must not decide whether a
// test passes. Tests that want a home folder of their own still set HOME.
// Every program a test program starts ends with it: services that detach by
// design, daemons they start, and what a test left behind.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "tests/support/leftover_processes.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "ombrel-test-home-";

// Home folders of test programs that are gone: those killed on a time-out,
// or whose children wrote into the folder after it was removed.
void sweepLeftHomes(const fs::path& temp) {
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const std::string rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

class PrivateHome {
 public:
  PrivateHome() : owner_(::getpid()) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    sweepLeftHomes(temp);
    std::string pattern = (temp / (kPrefix + std::to_string(owner_) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("ombrel tests: making a private home folder");
      std::abort();
    }
    home_ = pattern;
    ombrel::testing::endProcessesOfGoneOwners();
    mark_ = std::to_string(owner_) + "-" + std::to_string(std::random_device()());
    ombrel::testing::markDescendants(mark_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    // Files a shell would read besides those in the home folder, and folders
    // that would lead back to the user's own settings and data.
    for (const char* name : {"BASH_ENV", "ENV", "ZDOTDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME"})
      ::unsetenv(name);
  }
  ~PrivateHome() {
    // Forked children that exit through the usual path leave the folder to
    // the process that made it.
    if (::getpid() != owner_ || home_.empty()) return;
    ombrel::testing::endMarkedProcesses(mark_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  pid_t owner_;
  fs::path home_;
  std::string mark_;
};

// Made before main() and so before any test reads the environment.
const PrivateHome private_home;

}  // namespace
