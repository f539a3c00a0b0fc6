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
#include "tests/support/desktop_app_with_service.hpp"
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

enum : uint8_t { kHello = 1, kSettingsState = 13, kSettingsSet = 14, kCastRequest = 28 };

class AppPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (needsChromium_)
      if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
    ASSERT_EQ("", desktop_.start(/*waitForMainPort=*/true));
  }

  void TearDown() override { desktop_.stop(); }

  std::string page(const std::string& path, const std::string& window = "main") const {
    return desktop_.address.origin + path + "?token=" + desktop_.address.token + "&window=" + window;
  }

  // Set by a derived fixture before SetUp: whether the test needs headless
  // Chromium (and in desktop_.extraEnvironment, what the app's environment adds).
  bool needsChromium_ = true;

  ombrel::testing::DesktopAppWithService desktop_;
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
