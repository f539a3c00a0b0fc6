// ombrel-desktop on its own X server: the main window with its WebKitGTK
// view, hiding on close and coming back when the app is opened again and
// with a tool page, and the page as
// the window shows it against the same page in Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "app/core/shell/screen_cells_test_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/desktop_app_address.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::BrowserHarness;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::TempDir;
using ombrel::testing::XDisplay;

using testing::cells;
using testing::difference;

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XDisplay::which("Xvfb").empty() || XDisplay::which("xwd").empty() || XDisplay::which("ffmpeg").empty())
      GTEST_SKIP() << "needs Xvfb, xwd and ffmpeg";
    runDir_ = fs::path(home_.path()) / "run";
    fs::create_directories(runDir_);
    ::chmod(runDir_.c_str(), 0700);
    display_ = std::make_unique<XDisplay>(XDisplay::Options{.width = 1280, .height = 900, .windowManager = true});
  }
  void TearDown() override {
    if (app_) {
      app_->signal(SIGINT);
      app_->waitExit(15s);
    }
  }

  std::map<std::string, std::string> appEnvironment() {
    return {{"HOME", home_.path()},
                                              {"XDG_RUNTIME_DIR", runDir_.string()},
                                              {"XDG_DATA_HOME", home_.path() + "/data"},
                                              {"OMBREL_TMUX_STATE", home_.path() + "/tmux-state"},
                                              {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                              {"OMBREL_DESKTOP_HTTP_PORT", "0"},
                                              {"DISPLAY", display_->name()},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }

  void startApp() {
    auto env = appEnvironment();
    app_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", "--port", "0", "--link-port", "0",
                      "--tmux-sync-port", "0", "--no-terminals", "--display-port",
                      std::to_string(ombrel::testing::freePort()), "--display-link-port", "0",
                      "--link-directory", home_.path() + "/link"},
        .environment = env,
        .pipeStdin = true,
        .inChild = {}});
    auto address = ombrel::testing::waitForDesktopAppAddress(runDir_, 40s);
    ASSERT_TRUE(address) << app_->stderrText();
    port_ = address->port;
    token_ = address->token;
  }

  bool mapped(unsigned long window) {
    return display_->run({"xwininfo", "-id", std::to_string(window)}).find("Map State: IsViewable") != std::string::npos;
  }

  ipc::testing::Response command(const std::string& name, const std::string& body) {
    namespace http = boost::beast::http;
    return ipc::testing::request(port_, http::verb::post, "/ipc/" + name + "?token=" + token_, body);
  }

  TempDir home_;
  fs::path runDir_;
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<ChildProcess> app_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ShellWindow, MainWindowHidesOnCloseAndComesBackWithTheToolPageAsChromiumShowsIt) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  startApp();
  auto window = display_->waitForWindow("Ombrel Desktop", 30s);
  ASSERT_TRUE(window) << app_->stderrText();
  std::string info = display_->run({"xwininfo", "-id", std::to_string(*window)});
  EXPECT_NE(info.find("Width: 820"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 720"), std::string::npos) << info;

  // Closing the window hides it; the app keeps running.
  // (The window manager closes the active window on Alt+F4; pressed again
  // until the window is active when it comes.)
  auto close = [&] {
    return eventually([&] {
      if (!mapped(*window)) return true;
      display_->run({"xdotool", "windowactivate", "--sync", std::to_string(*window)});
      display_->run({"xdotool", "key", "alt+F4"});
      return eventually([&] { return !mapped(*window); }, 1s);
    }, 45s);
  };
  ASSERT_TRUE(close());
  EXPECT_EQ(command("status", R"({"since":0})").status, 200);
  EXPECT_FALSE(app_->waitExit(200ms).has_value());

  // Opening the app again while it runs brings the window back.
  ChildProcess again({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop"},
                      .environment = appEnvironment(),
                      .pipeStdin = false,
                      .inChild = {}});
  EXPECT_EQ(again.waitExit(30s), 0);
  EXPECT_EQ(again.stderrText(), "Ombrel Desktop is already running (dev.brevant.ombrel.desktop).\n");
  ASSERT_TRUE(eventually([&] { return mapped(*window); }, 10s));
  ASSERT_TRUE(close());

  // Opening a tool page shows the window again, on that page.
  auto opened = command("desktop_settings", R"({"operation":"open_tools","args":{"page":"status"}})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(eventually([&] { return mapped(*window); }, 30s));

  // The page in the window and the same page in Chromium, at the same size.
  BrowserHarness browser;
  browser.open("http://127.0.0.1:" + std::to_string(port_) + "/classic.html?tool=status&token=" + token_);
  browser.evaluate(R"((() => {
    const frame = document.createElement('iframe');
    frame.id = 'same-size';
    frame.src = '/classic.html?tool=status';
    Object.assign(frame.style, { position: 'fixed', left: '0', top: '0', width: '820px', height: '720px',
                                 border: '0', zIndex: '100000' });
    document.documentElement.appendChild(frame);
    return true;
  })())");
  ASSERT_TRUE(eventually([&] {
    return browser.evaluate(R"(document.querySelector('#same-size').contentDocument?.querySelectorAll('#services .service .pill.running').length === 2)") == true;
  }, 45s));
  const std::string chromiumShot = home_.path() + "/chromium.png";
  browser.screenshot(chromiumShot, "#same-size");
  auto expected = cells(chromiumShot, 820, 720, 41, 36);
  ASSERT_FALSE(expected.empty());

  const std::string xwdShot = home_.path() + "/window.xwd";
  double best = 255;
  bool alike = eventually([&] {
    display_->run({"xwd", "-silent", "-id", std::to_string(*window), "-out", xwdShot});
    best = std::min(best, difference(cells(xwdShot, 820, 720, 41, 36), expected));
    return best < 10;
  }, 45s);
  EXPECT_TRUE(alike) << "mean difference " << best;
  RecordProperty("difference", std::to_string(best));
  // The comparison tells pages apart: a blank window is far from it.
  std::vector<uint8_t> blank(expected.size(), 0x16);
  EXPECT_GT(difference(blank, expected), 10);
}

}  // namespace
}  // namespace ombrel_desktop
