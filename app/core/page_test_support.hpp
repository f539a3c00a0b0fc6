#pragma once
// The running app with its real service, a simulated headset on the
// service's link relay, and the pages served by the app's loopback back-end
// for headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/headset/headset_link.hpp"
#include "tests/support/desktop_app_address.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel_desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ombrel::testing::BrowserHarness;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;
using ombrel::testing::TempDir;

inline const std::string kApp = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";
inline const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
enum : uint8_t { kHello = 1, kSettingsState = 13, kSettingsSet = 14, kCastRequest = 28 };

class AppPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (needsChromium_)
      if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
    runDir_ = fs::path(home_.path()) / "run";
    fs::create_directories(runDir_);
    ::chmod(runDir_.c_str(), 0700);
    link_ = home_.path() + "/link";
    ChildProcess info({.arguments = {kService, "--link-info", "--link-host", "127.0.0.1", "--link-directory", link_},
                       .environment = environment(),
                       .pipeStdin = false,
                       .inChild = {}});
    ASSERT_EQ(0, info.waitExit()) << info.stderrText();
    auto out = info.stdoutText();
    configuration_ = LinkConfiguration::parse(out.substr(0, out.find('\n')));
    app_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {kApp, "--port", std::to_string(mainPort_), "--link-port", "0", "--tmux-sync-port",
                      "0", "--no-terminals", "--display-port", std::to_string(ombrel::testing::freePort()),
                      "--link-directory", link_},
        .environment = environment(),
        .pipeStdin = true,
        .inChild = {}});
    auto relay = app_->waitForStderr("secure connection relay listening on ", 20s);
    ASSERT_TRUE(relay) << app_->stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
    linkPort_ = static_cast<uint16_t>(std::stoi(m[1]));
    // The main instance's main port (the display instance says it listens too).
    ASSERT_TRUE(app_->waitForStderr("] listening on port " + std::to_string(mainPort_), 20s)) << app_->stderrText();
    auto address = ombrel::testing::waitForDesktopAppAddress(runDir_, 10s);
    ASSERT_TRUE(address);
    origin_ = address->origin;
    token_ = address->token;
  }

  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      app_->waitExit(15s);
    }
  }

  std::map<std::string, std::string> environment() const {
    auto all = baseEnvironment();
    for (const auto& [name, value] : extraEnvironment_) all[name] = value;
    return all;
  }

  std::map<std::string, std::string> baseEnvironment() const {
    return {{"HOME", home_.path()},
            {"XDG_RUNTIME_DIR", runDir_.string()},
            {"XDG_DATA_HOME", home_.path() + "/data"},
            {"OMBREL_TMUX_STATE", home_.path() + "/tmux-state"},
            {"OMBREL_SETTINGS_FILE", home_.path() + "/settings/quest-settings.json"},
            {"OMBREL_LINK_CERT_HOST", "testmac.local"},
            {"OMBREL_EXTENSIONS_DIRECTORY", home_.path() + "/extensions"},
            {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
            {"OMBREL_DESKTOP_HTTP_PORT", "0"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.path() + "/no-bus"}};
  }

  std::string page(const std::string& path, const std::string& window = "main") const {
    return origin_ + path + "?token=" + token_ + "&window=" + window;
  }

  // Set by a derived fixture before SetUp: what the app's environment adds,
  // and whether the test needs headless Chromium.
  std::map<std::string, std::string> extraEnvironment_;
  bool needsChromium_ = true;

  TempDir home_;
  fs::path runDir_;
  std::string link_;
  LinkConfiguration configuration_;
  std::unique_ptr<ChildProcess> app_;
  uint16_t linkPort_ = 0;
  const uint16_t mainPort_ = ombrel::testing::freePort();
  std::string url_, origin_, token_;
};

// The headset's end: its main-port channel with hello said.
struct Headset {
  Headset(uint16_t port, const LinkConfiguration& configuration) : link(port, configuration.fingerprint), main(link, 1) {
    EXPECT_TRUE(link.authenticate(configuration.token));
    EXPECT_TRUE(main.open());
    send(kHello, "{}");
  }
  void send(uint8_t kind, std::string_view body) { main.send(kind, 0, ++sequence, body); }
  // The next castRequest of `type`; others are kept in `heard`.
  std::optional<Json> hear(const std::string& type, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = main.read(200ms);
      if (!frame) continue;
      if (frame->kind != kCastRequest) continue;
      auto body = Json::parse(frame->text(), nullptr, false);
      if (!body.is_object()) continue;
      heard.push_back(body);
      if (body.value("type", "") == type) return body;
    }
    return std::nullopt;
  }
  HeadsetLink link;
  ServiceChannel main;
  uint32_t sequence = 0;
  std::vector<Json> heard;
};

}  // namespace ombrel_desktop::testing
