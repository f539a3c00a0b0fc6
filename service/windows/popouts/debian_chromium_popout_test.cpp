// A tab of Debian's own Chromium popped out on a private X display: the
// browser's tab strip is read over AT-SPI2, the browser goes by its upstream
// id "org.chromium.Chromium" (Debian's desktop entry names none), an extension
// that declares that id confirms the tab through the real desktop app, the
// page opens in the WebKitGTK panel and the headset's confirmation closes the
// tab in Chromium: the selected tab, and a tab behind it, which is brought
// forward first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "service/windows/popouts/application_id.hpp"
#include "service/windows/popouts/atspi_accessibility.hpp"
#include "service/windows/popouts/browser_popout_panel.hpp"
#include "service/windows/popouts/browser_tab_popout.hpp"
#include "service/windows/popouts/testdata/toolkit_session.hpp"
#include "service/windows/popouts/window_popouts.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/window_share_fixtures.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using nlohmann::json;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::windows::WindowShareSession;
using ombrel::windows::testing::SentMessages;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kChromium = "/usr/bin/chromium";
const std::string kDrag = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr int kWidth = 1024, kHeight = 768;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

ElementRef search(const ElementRef& e, const std::function<bool(const ElementRef&)>& match, int depth = 16) {
  if (!e) return nullptr;
  if (match(e)) return e;
  if (depth == 0) return nullptr;
  for (auto& c : elements(e, "AXChildren"))
    if (auto found = search(c, match, depth - 1)) return found;
  return nullptr;
}

// The tab of the browser whose name starts with `title`.
ElementRef tabOf(const ElementRef& application, const std::string& title) {
  return search(application, [&](const ElementRef& e) {
    auto name = text(e, "AXTitle");
    return text(e, "AXRole") == "AXTab" && name && name->starts_with(title);
  });
}

// Debian's Chromium with two tabs, "Good page" (selected) and "Second page"
// (behind it), an extension that confirms its tabs, and a window share
// session on the same display.
class DebianChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
    if (!fs::exists("/usr/share/applications/chromium.desktop")) GTEST_SKIP() << "Debian's chromium.desktop is missing";
    x = std::make_unique<ombrel::testing::XDisplay>(ombrel::testing::XDisplay::Options{kWidth, kHeight, true});
    toolkit = std::make_unique<ombrel::popouts::testing::ToolkitSession>(x->name());
    ASSERT_FALSE(toolkit->base().empty());
    const fs::path root = temp.path();

    // The extension names the browser by its upstream id.
    fs::create_directories(root / "bin");
    fs::create_symlink(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", root / "bin" / "ombrel-desktop");
    write(root / "extensions" / "acme.chromium" / "package.json", R"({"name": "chromium", "publisher": "acme",
      "version": "1.0.0", "main": "main.js", "files": [], "engines": {"ombrel": "^0.1"},
      "contributes": {"windowDropProviders": [{"id": "tabs", "appBundleId": "org.chromium.Chromium", "kind": "browser-tab"}]}})");
    write(root / "extensions" / "acme.chromium" / "main.js", R"JS(
exports.activate = (c) => {
  c.window.registerDropProvider("tabs", (input) => ({ kind: "browser-tab", title: input.title + " (checked)" }));
};
)JS");
    setenv("OMBREL_TRANSPILE_CACHE", (root / "cache").c_str(), 1);

    // Debian's Chromium, through its own launcher, with its accessibility on:
    // it joins the accessibility bus (ACCESSIBILITY_ENABLED, which a desktop
    // with accessibility turned on gives its programs) and publishes its whole
    // interface (--force-renderer-accessibility). Our own process keeps the
    // bridge off.
    page = toolkit->base() + "/page";
    second = toolkit->base() + "/second";
    chromium = std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/bin/env", "-u", "NO_AT_BRIDGE", "ACCESSIBILITY_ENABLED=1", kChromium, "--no-sandbox",
         "--force-renderer-accessibility", "--password-store=basic", "--user-data-dir=" + (root / "profile").string(),
         "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--window-position=0,0",
         "--window-size=900,700", page, second},
        {},
        false,
        {}});
    ASSERT_TRUE(x->waitForWindow("Good page - Chromium", 60s)) << chromium->stderrText();

    accessibility = std::make_shared<AtspiAccessibility>();
    ASSERT_TRUE(eventually([&] { return accessibility->trusted(); }, 20s));
    ASSERT_TRUE(eventually([&] {
      auto application = accessibility->application(chromium->pid());
      return application && tabOf(application, "Good page") && tabOf(application, "Second page");
    }, 30s)) << "Chromium's tab strip is not on the accessibility bus" << [&] {
      std::string out;
      std::function<void(const ElementRef&, int)> dump = [&](const ElementRef& e, int d) {
        if (!e || d > 12) return;
        out += std::string(d * 2, ' ') + text(e, "AXRole").value_or("?") + " '" + text(e, "AXTitle").value_or("") + "'\n";
        for (auto& c : elements(e, "AXChildren")) dump(c, d + 1);
      };
      dump(accessibility->application(chromium->pid()), 0);
      return out;
    }();

    installWindowPopouts({accessibility, std::make_shared<DropExtensions>(root / "bin", root / "extensions")});
    WindowShareSession::Settings settings;
    settings.display = x->name();
    session = WindowShareSession::create("chromium", [sent = sent](const json& m) { (*sent)(m); }, settings);
    end = std::make_unique<ombrel::windows::testing::SessionEnd<WindowShareSession>>(session);
  }

  ElementRef tab(const std::string& title) { return tabOf(accessibility->application(chromium->pid()), title); }

  // Drags the tab titled `title` out by its label and drops it: the page
  // opens in the panel under the extension's title. The panel's window id.
  std::optional<uint32_t> popOut(const std::string& title, const std::string& address) {
    auto tabFrame = frame(tab(title));
    EXPECT_TRUE(tabFrame);
    if (!tabFrame) return std::nullopt;
    double u = (tabFrame->x + 24) / double(kWidth - 1), v = (tabFrame->y + tabFrame->height / 2) / double(kHeight - 1);
    session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u}, {"v", v}, {"control", true}});
    auto offered = sent->wait([](const json& m) {
      return m["type"] == "window_drag_browser_tab" || m["type"] == "window_drag_status";
    }, 0, 20s);
    EXPECT_TRUE(offered);
    if (!offered) return std::nullopt;
    EXPECT_EQ("window_drag_browser_tab", (*offered)["type"]) << offered->dump();
    const std::string offeredTitle = offered->value("title", "");
    EXPECT_TRUE(offeredTitle.starts_with(title)) << offeredTitle;

    session->handle({{"type", "window_open"},
                     {"codecs", {"H264"}},
                     {"drag", {{"u", u}, {"v", v}, {"drag_id", kDrag}, {"browser", true}, {"virtual", true}}}});
    auto opened = sent->wait([](const json& m) { return m["type"] == "window_opened" || m["type"] == "window_error"; },
                             0, 60s);
    EXPECT_TRUE(opened);
    if (!opened) return std::nullopt;
    EXPECT_EQ("window_opened", (*opened)["type"]) << opened->dump();
    if ((*opened)["type"] != "window_opened") return std::nullopt;
    uint32_t panel = (*opened)["window"];
    EXPECT_EQ("Browser", (*opened)["app"]);
    EXPECT_EQ(offeredTitle + " (checked)", (*opened)["title"]);
    EXPECT_EQ(kDrag, (*opened)["browser_handoff"]);
    EXPECT_TRUE(BrowserPopoutPanel::shows(address, panel));
    return panel;
  }

  // The headset shows the panel: Chromium closes the tab.
  void confirm(uint32_t panel) {
    session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", kDrag}});
  }

  ombrel::testing::TempDir temp;
  std::unique_ptr<ombrel::testing::XDisplay> x;
  std::unique_ptr<ombrel::popouts::testing::ToolkitSession> toolkit;
  std::string page, second;
  std::unique_ptr<ChildProcess> chromium;
  std::shared_ptr<AtspiAccessibility> accessibility;
  std::shared_ptr<SentMessages> sent = std::make_shared<SentMessages>();
  std::shared_ptr<WindowShareSession> session;
  std::unique_ptr<ombrel::windows::testing::SessionEnd<WindowShareSession>> end;
};

TEST_F(DebianChromium, ATabPopsOutThroughAnExtensionThatDeclaresChromiumsUpstreamId) {
  // It blanks its environment: its windows name it, through Debian's entry.
  EXPECT_EQ("org.chromium.Chromium", applicationId(chromium->pid()));

  auto panel = popOut("Good page", page);
  ASSERT_TRUE(panel);

  // The headset shows it: Chromium closes the tab, and its other tab comes forward.
  confirm(*panel);
  EXPECT_TRUE(x->waitForWindow("Second page - Chromium", 30s));
  EXPECT_TRUE(eventually([&] { return !tab("Good page"); }, 20s));
  EXPECT_TRUE(sent->ofType("window_browser_notice").empty());
}

// Chromium's tabs offer no press of their own ("doDefault" and
// "showContextMenu" only): the default action brings a background tab forward.
TEST_F(DebianChromium, ABackgroundTabIsBroughtForwardAndPoppedOut) {
  auto background = tab("Second page");
  ASSERT_TRUE(background);
  EXPECT_FALSE(contains(elements(element(background, "AXParent"), "AXSelectedChildren"), background));
  EXPECT_TRUE(containsText(BrowserTabPopout::actions(background), "AXPress"));

  auto panel = popOut("Second page", second);
  ASSERT_TRUE(panel);
  EXPECT_TRUE(x->waitForWindow("Second page - Chromium", 10s));

  confirm(*panel);
  EXPECT_TRUE(eventually([&] { return !tab("Second page"); }, 20s));
  EXPECT_TRUE(x->waitForWindow("Good page - Chromium", 30s));
  EXPECT_TRUE(tab("Good page"));
  EXPECT_TRUE(sent->ofType("window_browser_notice").empty());
}

}  // namespace
