// The tool page in Chromium against the running app, its real service and a
// simulated headset on the service's link relay: the headset's settings in
// the sidebar, an edit from the page reaching the headset, and the page
// following the service going away and coming back.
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

namespace ombrel_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::BrowserHarness;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;
using ombrel::testing::TempDir;
using Json = nlohmann::json;

enum : uint8_t { kHello = 1, kSettingsState = 13, kSettingsSet = 14 };

TEST(ToolPageWithHeadset, SettingsFromTheHeadsetEditsToItAndTheServiceComingBack) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  TempDir home;
  fs::path run = fs::path(home.path()) / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const std::string link = home.path() + "/link";
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_RUNTIME_DIR", run.string()},
                                            {"XDG_DATA_HOME", home.path() + "/data"},
                                            {"OMBREL_TMUX_STATE", home.path() + "/tmux-state"},
                                            {"OMBREL_SETTINGS_FILE", home.path() + "/settings/quest-settings.json"},
                                            {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                                            {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                            {"OMBREL_DESKTOP_HTTP_PORT", "0"},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};
  ChildProcess info({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--link-info", "--link-host",
                                   "127.0.0.1", "--link-directory", link},
                     .environment = env,
                     .pipeStdin = false,
                     .inChild = {}});
  ASSERT_EQ(info.waitExit(), 0) << info.stderrText();
  auto out = info.stdoutText();
  auto configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));
  ChildProcess app({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", "--port",
                                  std::to_string(ombrel::testing::freePort()), "--link-port", "0", "--tmux-sync-port", "0",
                                  "--no-terminals", "--display-port", std::to_string(ombrel::testing::freePort()),
                                  "--display-link-port", "0", "--link-directory", link},
                    .environment = env,
                    .pipeStdin = true,
                    .inChild = {}});
  auto relay = app.waitForStderr("secure connection relay listening on ", 40s);
  ASSERT_TRUE(relay) << app.stderrText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
  const uint16_t linkPort = static_cast<uint16_t>(std::stoi(m[1]));
  auto address = ombrel::testing::waitForDesktopAppAddress(run, 10s);
  ASSERT_TRUE(address);

  BrowserHarness browser;
  browser.open(address->origin + "/classic.html?token=" + address->token);
  auto page = [&](const std::string& expression) { return browser.evaluate(expression); };
  auto pageEventually = [&](const std::string& expression, std::chrono::milliseconds timeout = 45s) {
    return eventually([&] { return page(expression) == true; }, timeout);
  };
  // Without a tool named, the headset's settings group is there.
  EXPECT_EQ(page("document.querySelector('#group-quest').hidden"), false);
  ASSERT_TRUE(pageEventually("document.querySelector('#quest-note').textContent === 'Connect a Quest to edit its settings.'"))
      << page("document.querySelector('#quest-note').textContent");

  // A headset connects and says its settings.
  HeadsetLink headset(linkPort, configuration.fingerprint);
  ASSERT_TRUE(headset.authenticate(configuration.token));
  ServiceChannel main(headset, 1);
  ASSERT_TRUE(main.open());
  uint32_t sequence = 0;
  main.send(kHello, 0, ++sequence, R"({"desktop_settings":true})");
  main.send(kSettingsState, 0, ++sequence, R"({"device":"Quest 3","values":{"terminal_theme":"mac"}})");
  ASSERT_TRUE(pageEventually("document.querySelector('#quest-note').hidden === true"));
  EXPECT_TRUE(pageEventually("document.querySelector('#connection-pill').textContent === 'Update Ombrel'"));
  EXPECT_EQ(page("document.querySelector('#connection-pill').title"), "Update Ombrel on your Quest 3 to see its view here");
  EXPECT_TRUE(pageEventually("document.querySelectorAll('#quest-nav button.nav').length > 0"));

  // An edit made through the page's bridge reaches the headset as it was made.
  EXPECT_EQ(page("window.__ombrelTool.invoke('settings_set', { values: { terminal_theme: 'nord' } })"), nullptr);
  auto edit = main.waitFor(kSettingsSet, 5s);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->text(), R"({"values":{"terminal_theme":"nord"}})");

  // The service goes away: the page says so, and sees it come back with the
  // headset's last-known settings.
  auto started = app.waitForStderr("started ombrel-desktop-service");
  ASSERT_TRUE(started);
  ASSERT_TRUE(std::regex_search(*started, m, std::regex(R"(\(pid (\d+)\))")));
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(m[1])), SIGKILL), 0);
  ASSERT_TRUE(pageEventually("document.querySelector('#connection-pill').textContent === 'Not connected' && "
                             "document.querySelector('#connection-pill').title === 'Waiting for the ombrel service'"));
  EXPECT_TRUE(pageEventually("document.querySelector('#quest-note').textContent === 'Waiting for the ombrel service…'"));
  EXPECT_TRUE(pageEventually("document.querySelector('#quest-note').textContent === 'Quest 3 offline · last-known settings'", 60s))
      << page("document.querySelector('#quest-note').textContent") << app.stderrText();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15s), 0);
}

}  // namespace
}  // namespace ombrel_desktop
