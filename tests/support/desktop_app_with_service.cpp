#include "tests/support/desktop_app_with_service.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "tests/support/build_paths.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel::testing {

using namespace std::chrono_literals;

DesktopAppWithService::DesktopAppWithService()
    : runDir(std::filesystem::path(home.path()) / "run"),
      linkDirectory(home.path() + "/link"),
      mainPort(freePort()),
      displayPort(freePort()) {
  std::filesystem::create_directories(runDir);
  ::chmod(runDir.c_str(), 0700);
}

DesktopAppWithService::~DesktopAppWithService() { stop(); }

void DesktopAppWithService::stop() {
  if (!app) return;
  app->signal(SIGTERM);
  app->waitExit(15s);
  app.reset();
}

std::vector<std::string> DesktopAppWithService::arguments() const {
  return {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", "--port", std::to_string(mainPort), "--link-port", "0",
          "--tmux-sync-port", "0", "--no-terminals", "--display-port", std::to_string(displayPort),
          // Its display relay on a port of its own: the usual one (7278) is
          // anyone's on this machine, and the display instance ends when it
          // is taken.
          "--display-link-port", "0", "--link-directory", linkDirectory};
}

std::map<std::string, std::string> DesktopAppWithService::environment() const {
  std::map<std::string, std::string> all = {{"HOME", home.path()},
                                            {"XDG_RUNTIME_DIR", runDir.string()},
                                            {"XDG_DATA_HOME", home.path() + "/data"},
                                            {"OMBREL_TMUX_STATE", home.path() + "/tmux-state"},
                                            {"OMBREL_SETTINGS_FILE", home.path() + "/settings/quest-settings.json"},
                                            {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                                            {"OMBREL_EXTENSIONS_DIRECTORY", home.path() + "/extensions"},
                                            {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                            {"OMBREL_DESKTOP_HTTP_PORT", "0"},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};
  for (const auto& [name, value] : extraEnvironment) all[name] = value;
  return all;
}

std::string DesktopAppWithService::start(bool waitForMainPort) {
  ChildProcess info({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--link-info",
                                   "--link-host", "127.0.0.1", "--link-directory", linkDirectory},
                     .environment = environment(),
                     .pipeStdin = false,
                     .inChild = {}});
  if (info.waitExit() != 0) return "--link-info failed: " + info.stderrText();
  auto out = info.stdoutText();
  configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));

  app = std::make_unique<ChildProcess>(
      ChildProcess::Options{.arguments = arguments(), .environment = environment(), .pipeStdin = true, .inChild = {}});
  auto relay = app->waitForStderr("secure connection relay listening on ", 20s);
  std::smatch m;
  if (!relay || !std::regex_search(*relay, m, std::regex("listening on (\\d+)")))
    return "the link relay did not say its port: " + app->stderrText();
  linkPort = static_cast<uint16_t>(std::stoi(m[1]));
  // The main instance's main port (the display instance says it listens too).
  if (waitForMainPort && !app->waitForStderr("] listening on port " + std::to_string(mainPort), 20s))
    return "the main port did not listen: " + app->stderrText();
  auto written = waitForDesktopAppAddress(runDir, 10s);
  if (!written) return "the app wrote no address: " + app->stderrText();
  address = *written;
  return "";
}

}  // namespace ombrel::testing
