// The tool page in headless Chromium against the running ombrel-desktop and
// its real service, through the app's loopback back-end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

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
using ombrel::testing::TempDir;
using Json = nlohmann::json;

class ToolPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
    runDir_ = fs::path(home_.path()) / "run";
    fs::create_directories(runDir_);
    ::chmod(runDir_.c_str(), 0700);
  }
  void TearDown() override {
    if (app_) {
      app_->signal(SIGINT);
      app_->waitExit(15s);
    }
  }

  // Starts the app with its real service and returns the page address base
  // ("http://127.0.0.1:PORT") and the token.
  void startApp(std::map<std::string, std::string> extraEnvironment = {}) {
    std::map<std::string, std::string> env = {{"HOME", home_.path()},
                                              {"XDG_RUNTIME_DIR", runDir_.string()},
                                              {"XDG_DATA_HOME", home_.path() + "/data"},
                                              {"OMBREL_TMUX_STATE", home_.path() + "/tmux-state"},
                                              {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                              {"OMBREL_DESKTOP_HTTP_PORT", "0"}};
    for (auto& [k, v] : extraEnvironment) env[k] = v;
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
    origin_ = address->origin;
    token_ = address->token;
  }

  Json evaluate(BrowserHarness& browser, const std::string& expression) {
    return browser.evaluate(expression);
  }

  // Waits until `expression` evaluates to true in the page.
  bool pageEventually(BrowserHarness& browser, const std::string& expression, std::chrono::milliseconds timeout = 45s) {
    return eventually([&] { return browser.evaluate(expression) == true; }, timeout);
  }

  TempDir home_;
  fs::path runDir_;
  std::unique_ptr<ChildProcess> app_;
  std::string origin_, token_;
};

TEST_F(ToolPage, StatusShowsBothServicesAndNewLogLinesAfterARestart) {
  startApp();
  BrowserHarness browser;
  browser.open(origin_ + "/classic.html?tool=status&token=" + token_);
  ASSERT_TRUE(pageEventually(browser, R"(document.querySelectorAll('#services .service').length === 2 &&
      [...document.querySelectorAll('#services .service .pill')].every(p => p.textContent === 'running'))"))
      << browser.consoleText() << app_->stderrText();
  auto names = browser.evaluate("[...document.querySelectorAll('#services .service')].map(r => r.dataset.service)");
  EXPECT_EQ(names, Json::array({"ombrel-desktop-service", "ombrel-streamer"}));
  EXPECT_EQ(browser.evaluate("document.querySelector('#status-pill').textContent"), "running");
  EXPECT_EQ(browser.evaluate("document.querySelector('#brand-version').textContent"), "v0.1.32");
  // The sidebar hides the headset's settings when a tool page is asked for.
  EXPECT_EQ(browser.evaluate("document.querySelector('#group-quest').hidden"), true);
  // The pages other folders provide are mounted in place.
  EXPECT_TRUE(pageEventually(browser, "document.querySelector('#page-viewer .viewer') !== null")) << browser.consoleText();
  for (const char* section : {"#page-customize", "#page-catalog", "#page-viewer"}) {
    EXPECT_TRUE(pageEventually(browser, std::string("document.querySelector('") + section + "').childElementCount > 0"))
        << section;
    EXPECT_EQ(browser.evaluate(std::string("document.querySelector('") + section +
                               "').textContent.includes(\"isn't available in this build\")"),
              false)
        << section;
  }
  // Terminal sync is off: no pairing section.
  EXPECT_EQ(browser.evaluate("document.querySelector('#pairing').hidden"), true);
  ASSERT_TRUE(pageEventually(browser, "document.querySelectorAll('#log > div').length > 0"));
  const int before = browser.evaluate("document.querySelectorAll('#log > div').length").get<int>();
  auto facts = browser.evaluate("document.querySelector(\"#services .service[data-service='ombrel-desktop-service'] .facts\").textContent");
  ASSERT_EQ(facts.get<std::string>().rfind("pid ", 0), 0u) << facts;

  // "Restart" on the main instance: the service restarts and its new lines
  // are appended below the old ones, each line once.
  browser.click("#services .service[data-service='ombrel-desktop-service'] button");
  ASSERT_TRUE(app_->waitForStderr("restarting on request", 30s));
  ASSERT_TRUE(pageEventually(browser, R"([...document.querySelectorAll('#log > div')].slice()"
                                          + std::to_string(before) +
                                          R"().some(l => l.textContent.includes('started ombrel-desktop-service')))"))
      << browser.consoleText();
  auto seqs = browser.evaluate("[...document.querySelectorAll('#log > div')].map(l => Number(l.dataset.seq))");
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1].get<int>(), seqs[i].get<int>());
  // The row shows the new run's process.
  EXPECT_TRUE(pageEventually(browser, "document.querySelector(\"#services .service[data-service='ombrel-desktop-service'] .facts\").textContent !== " +
                                          facts.dump()))
      << facts;
}

TEST_F(ToolPage, CommandFailuresAndOutsideTextsAreShownAsText) {
  // An extension whose name is markup: the page shows it literally.
  fs::path extensions = fs::path(home_.path()) / "extensions";
  fs::create_directories(extensions / "markup");
  std::ofstream(extensions / "markup" / "ombrel-extension.json")
      << R"({"apiVersion":1,"name":"<img src=x onerror=\"window.__pwned=1\">","commands":[{"id":"hello","title":"<b>Hi</b>","entry":"index.js"}]})";
  std::ofstream(extensions / "markup" / "index.js") << "module.exports = () => 'ok';\n";
  // The desktop's opener of settings addresses, failing as one without a handler does.
  fs::path bin = fs::path(home_.path()) / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  startApp({{"OMBREL_EXTENSIONS_DIRECTORY", extensions.string()},
            {"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}});
  BrowserHarness browser;
  browser.open(origin_ + "/classic.html?tool=extensions&token=" + token_);
  ASSERT_TRUE(pageEventually(browser, "document.querySelectorAll('#extension-list .list-row').length === 1"))
      << browser.consoleText() << browser.evaluate("document.querySelector('#extensions-message').textContent");
  EXPECT_EQ(browser.evaluate("document.querySelector('#extension-list strong').textContent"),
            "<img src=x onerror=\"window.__pwned=1\">");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#extension-list img').length"), 0);
  EXPECT_EQ(browser.evaluate("document.querySelector('#extension-list button.command').textContent"), "<b>Hi</b>");
  EXPECT_EQ(browser.evaluate("window.__pwned === undefined"), true);

  // A failing command rejects with the app's sentence, shown in the page's message line.
  browser.evaluate("window.__ombrelTool.showPage('status')");
  browser.click("#page-status [data-settings='bluetooth']");
  ASSERT_TRUE(pageEventually(browser, "document.querySelector('#permission-message').textContent !== ''"));
  EXPECT_EQ(browser.evaluate("document.querySelector('#permission-message').textContent"), "open exited with 3");
  EXPECT_EQ(browser.evaluate("document.querySelector('#permission-message').classList.contains('error')"), true);
}

TEST_F(ToolPage, AnExtensionPackageIsPickedReviewedAndInstalled) {
  // A package made by the app's own packaging mode.
  fs::path source = fs::path(home_.path()) / "source";
  fs::create_directories(source);
  std::ofstream(source / "package.json")
      << R"({"name": "greeter", "publisher": "example", "version": "1.2.0", "main": "main.js", "files": [],)"
         R"( "engines": {"ombrel": "^0.1"}, "contributes": {"commands": [{"command": "hello", "title": "Say hello"}]}})";
  std::ofstream(source / "main.js") << "module.exports = { hello: () => 'hi' };\n";
  const std::string package = home_.path() + "/greeter.ombrelx";
  ChildProcess pack({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", "--extension-package",
                                   source.string(), package},
                     .environment = {{"HOME", home_.path()}},
                     .pipeStdin = false,
                     .inChild = {}});
  ASSERT_EQ(pack.waitExit(30s), 0) << pack.stderrText();
  fs::path extensions = fs::path(home_.path()) / "extensions";
  fs::create_directories(extensions);
  startApp({{"OMBREL_EXTENSIONS_DIRECTORY", extensions.string()}, {"OMBREL_DESKTOP_PICK", package}});
  BrowserHarness browser;
  browser.open(origin_ + "/classic.html?tool=extensions&token=" + token_);
  ASSERT_TRUE(pageEventually(browser, "document.querySelector('#extension-list p.note') !== null"));
  browser.click("text=Install from .ombrelx…");
  browser.waitFor("#extension-review");
  EXPECT_EQ(browser.evaluate("document.querySelector('#extension-review p').textContent"), "greeter · example.greeter · 1.2.0");
  browser.click("#extension-review button.primary");
  ASSERT_TRUE(pageEventually(browser, "document.querySelectorAll('#extension-list .list-row').length === 1"))
      << browser.evaluate("document.querySelector('#extensions-message').textContent");
  EXPECT_EQ(browser.evaluate("document.querySelector('#extension-list button.command').textContent"), "Say hello");
  EXPECT_TRUE(fs::exists(extensions / "example.greeter"));
}

}  // namespace
}  // namespace ombrel_desktop
