#include "tests/support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/eventually.hpp"

namespace ombrel::testing {

std::string XDisplay::which(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    auto candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  for (const char* fallback : {"/usr/bin/", "/usr/sbin/"}) {
    std::string candidate = fallback + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

XDisplay::XDisplay(Options options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string xvfb = which("Xvfb");
  if (xvfb.empty()) throw std::runtime_error("Xvfb is not installed");
  int writeEnd = fds[1];
  ChildProcess::Options o;
  o.arguments = {xvfb, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                 std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"};
  o.pipeStdin = false;
  o.inChild = [writeEnd] { ::dup2(writeEnd, 3); };  // dup2 clears close-on-exec
  server_ = std::make_unique<ChildProcess>(std::move(o));
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + server_->stderrText());
  name_ = ":" + number;
  if (options.windowManager) {
    launch({"openbox", "--sm-disable"});
    bool managing = eventually(
        [&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
        std::chrono::seconds(20));
    if (!managing) throw std::runtime_error("openbox did not start");
  }
}

XDisplay::~XDisplay() {
  programs_.clear();
  if (server_) {
    server_->signal(SIGTERM);
    server_->waitExit(std::chrono::seconds(5));
  }
}

std::string XDisplay::run(const std::vector<std::string>& arguments, int* status, std::chrono::milliseconds timeout) {
  ChildProcess::Options o;
  o.arguments = arguments;
  o.arguments[0] = which(arguments[0]);
  o.environment = environment();
  o.pipeStdin = false;
  ChildProcess child(std::move(o));
  auto code = child.waitExit(timeout);
  if (status) *status = code.value_or(-1);
  return child.stdoutText();
}

ChildProcess& XDisplay::launch(const std::vector<std::string>& arguments, std::map<std::string, std::string> environment) {
  ChildProcess::Options o;
  o.arguments = arguments;
  o.arguments[0] = which(arguments[0]);
  o.environment = std::move(environment);
  o.environment["DISPLAY"] = name_;
  o.pipeStdin = false;
  programs_.push_back(std::make_unique<ChildProcess>(std::move(o)));
  return *programs_.back();
}

std::optional<unsigned long> XDisplay::waitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
  std::optional<unsigned long> found;
  eventually(
      [&] {
        int status = 0;
        std::string out = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &status);
        if (status != 0 || out.empty()) return false;
        found = std::stoul(out);
        return true;
      },
      timeout);
  return found;
}

unsigned long XDisplay::xterm(const std::string& title, const std::string& command, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{"xterm", "-title", title, "-xrm", "XTerm*allowTitleOps: false"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  if (!command.empty()) arguments.insert(arguments.end(), {"-e", "sh", "-c", command});
  launch(arguments);
  auto window = waitForWindow(title);
  if (!window) throw std::runtime_error("xterm '" + title + "' did not appear");
  return *window;
}

}  // namespace ombrel::testing
