#pragma once
// The real service program in a private folder, with a paired headset on its
// TLS link relay and the desktop app as a local client. Tests that use it link
// ombrel_service_core and ombrel_test_headset.
#include <filesystem>
#include <regex>

#include "tests/support/service_hub_server.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel::service::testing {

using ombrel::testing::ChildProcess;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;

inline const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

// The relay is configured with the main port before the server binds it, so
// the main port is chosen here rather than left to the system.
using ombrel::testing::freePort;

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    settingsFile = dir.path() + "/settings/quest-settings.json";
    auto info = ChildProcess(options({"--link-info", "--link-host", "127.0.0.1"}));
    ASSERT_EQ(0, info.waitExit()) << info.stderrText();
    auto out = info.stdoutText();
    configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));
  }

  ChildProcess::Options options(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    ChildProcess::Options o;
    o.arguments = {kService, "--port", std::to_string(chosenPort), "--link-port", "0", "--tmux-sync-port", "0",
                   "--link-directory", dir.path() + "/link"};
    if (!terminals) o.arguments.push_back("--no-terminals");
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.environment = {{"HOME", dir.path()},
                     {"XDG_DATA_HOME", dir.path() + "/data"},
                     {"OMBREL_SETTINGS_FILE", settingsFile},
                     {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}};
    if (terminals) {
      // The terminal sync's state and the tmux server's socket in the test's folder.
      o.environment["OMBREL_TMUX_STATE"] = dir.path() + "/tmux-state";
      o.environment["OMBREL_TMUX_SOCKET"] = tmuxSocket();
      o.environment["TMUX_TMPDIR"] = dir.path();
    }
    for (auto& [k, v] : env) o.environment[k] = v;
    return o;
  }

  // With terminals: the service stops first, then the tmux server it started.
  void TearDown() override {
    if (!terminals) return;
    if (service) {
      service->signal(SIGTERM);
      service->waitExit(10s);
      service.reset();
    }
    if (std::filesystem::exists(tmuxSocket())) {
      ChildProcess::Options kill;
      kill.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-S", tmuxSocket(), "kill-server"};
      kill.pipeStdin = false;
      ChildProcess(std::move(kill)).waitExit(10s);
    }
  }

  std::string tmuxSocket() const { return dir.path() + "/tmux-state/tmux.sock"; }

  void start(std::map<std::string, std::string> env = {}, std::vector<std::string> extra = {}) {
    service = std::make_unique<ChildProcess>(options(std::move(extra), env));
    auto relay = service->waitForStderr("secure connection relay listening on ");
    ASSERT_TRUE(relay) << service->stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
    linkPort = static_cast<uint16_t>(std::stoi(m[1]));
    auto main = service->waitForStderr("listening on port ");
    ASSERT_TRUE(main) << service->stderrText();
    mainPort = ombrel::testing::portFromLine(*main);
    ASSERT_NE(0, mainPort);
  }

  // A paired headset on its own TLS link, with its main-port channel open.
  struct Headset {
    explicit Headset(RealService& s) : link(s.linkPort, s.configuration.fingerprint), main(link, 1) {
      EXPECT_TRUE(link.authenticate(s.configuration.token));
      EXPECT_TRUE(main.open());
    }
    void send(Kind kind, uint32_t id, std::string_view body = {}) { main.send(rawValue(kind), id, ++sequence, body); }
    std::optional<ombrel::testing::ServiceFrame> wait(Kind kind, std::chrono::milliseconds t = 5000ms) {
      return main.waitFor(rawValue(kind), t);
    }
    // The availability of the desktop app's settings once the app is in. The
    // app's hello runs on its own connection and may still be under way: the
    // headset then hears "false" first and "true" once the app is in.
    std::optional<ombrel::testing::ServiceFrame> appAvailability() {
      auto availability = wait(Kind::desktopSettingsAvailability, 30s);
      if (availability && availability->text() == R"({"connected":false})")
        availability = wait(Kind::desktopSettingsAvailability, 30s);
      return availability;
    }
    HeadsetLink link;
    ServiceChannel main;
    uint32_t sequence = 0;
  };

  std::unique_ptr<Peer> app() {
    auto peer = std::make_unique<Peer>(mainPort);
    peer->hello({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
    return peer;
  }

  // Set before start(): the service runs its terminals, with an ombrel-tmux
  // server of its own.
  bool terminals = false;
  ombrel::testing::TempDir dir;
  std::string settingsFile;
  LinkConfiguration configuration;
  std::unique_ptr<ChildProcess> service;
  uint16_t chosenPort = freePort();
  uint16_t linkPort = 0, mainPort = 0;
};

}  // namespace ombrel::service::testing
