// Linked into every test program: the program runs with a private, empty home
// folder and a plain shell, so the login shells that tests start (tmux panes,
// the AI agent's PATH probe) read none of the start-up files of whoever runs
// the tests. A slow or stuck ~/.bashrc or ~/.profile must not decide whether a
// test passes. Tests that want a home folder of their own still set HOME.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class PrivateHome {
 public:
  PrivateHome() : owner_(::getpid()) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    std::string pattern = (temp / "ombrel-test-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("ombrel tests: making a private home folder");
      std::abort();
    }
    home_ = pattern;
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
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  pid_t owner_;
  fs::path home_;
};

// Made before main() and so before any test reads the environment.
const PrivateHome private_home;

}  // namespace
