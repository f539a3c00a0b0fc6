#pragma once
// A private X server for tests: Xvfb on a display number it picks itself
// (-displayfd), optionally with the openbox window manager, and helpers to
// start X programs (xterm) and run X tools (xdotool, xprop, xwininfo) on it.
// Never touches the developer's display.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class XDisplay {
 public:
  struct Options {
    int width = 1024;
    int height = 768;
    bool windowManager = true;  // start openbox and wait until it manages
  };
  explicit XDisplay(Options options);
  XDisplay() : XDisplay(Options{}) {}
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N"
  pid_t serverPid() const { return server_->pid(); }
  const std::string& name() const { return name_; }
  // {"DISPLAY": name()} for child processes.
  std::map<std::string, std::string> environment() const { return {{"DISPLAY", name_}}; }

  // Runs a program (found on PATH) on this display to its end and returns its
  // standard output; `status` receives its exit status (-1 on time-out).
  std::string run(const std::vector<std::string>& arguments, int* status = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Starts a program on this display that lives until the fixture ends.
  ChildProcess& launch(const std::vector<std::string>& arguments,
                       std::map<std::string, std::string> environment = {});
  // The id of a visible window whose title is exactly `title`, once there is one.
  std::optional<unsigned long> waitForWindow(const std::string& title,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // An xterm titled `title` running `command` through sh (empty: an interactive shell).
  unsigned long xterm(const std::string& title, const std::string& command = {},
                      const std::vector<std::string>& extra = {});

  // The absolute path of a program on PATH (empty when there is none).
  static std::string which(const std::string& program);

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
  std::vector<std::unique_ptr<ChildProcess>> programs_;
};

}  // namespace ombrel::testing
