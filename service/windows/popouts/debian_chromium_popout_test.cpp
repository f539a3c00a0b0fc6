// A tab of Debian's own Chromium popped out on a private X display: the
// browser's tab strip is read over AT-SPI2, the browser goes by its upstream
// id "org.chromium.Chromium" (Debian's desktop entry names none), an extension
// that declares that id confirms the tab through the real desktop app, the
// page opens in the WebKitGTK panel and the headset's confirmation closes the
// tab in Chromium.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "service/windows/popouts/application_id.hpp"
#include "service/windows/popouts/atspi_accessibility.hpp"
#include "service/windows/popouts/browser_popout_panel.hpp"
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

TEST(DebianChromium, ATabPopsOutThroughAnExtensionThatDeclaresChromiumsUpstreamId) {
  if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  if (!fs::exists("/usr/share/applications/chromium.desktop")) GTEST_SKIP() << "Debian's chromium.desktop is missing";
  ombrel::testing::XDisplay x{ombrel::testing::XDisplay::Options{kWidth, kHeight, true}};
  ombrel::popouts::testing::ToolkitSession toolkit{x.name()};
  ASSERT_FALSE(toolkit.base().empty());
  ombrel::testing::TempDir temp;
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
  const std::string page = toolkit.base() + "/page";
  ChildProcess chromium({{"/usr/bin/env", "-u", "NO_AT_BRIDGE", "ACCESSIBILITY_ENABLED=1", kChromium, "--no-sandbox",
                          "--force-renderer-accessibility", "--password-store=basic",
                          "--user-data-dir=" + (root / "profile").string(), "--no-first-run",
                          "--no-default-browser-check", "--disable-gpu", "--window-position=0,0",
                          "--window-size=900,700", page, toolkit.base() + "/second"},
                         {},
                         false,
                         {}});
  ASSERT_TRUE(x.waitForWindow("Good page - Chromium", 60s)) << chromium.stderrText();

  // It blanks its environment: its windows name it, through Debian's entry.
  EXPECT_EQ("org.chromium.Chromium", applicationId(chromium.pid()));

  auto accessibility = std::make_shared<AtspiAccessibility>();
  ASSERT_TRUE(eventually([&] { return accessibility->trusted(); }, 20s));
  ElementRef tab;
  ASSERT_TRUE(eventually([&] {
    auto application = accessibility->application(chromium.pid());
    return application && (tab = tabOf(application, "Good page")) != nullptr;
  }, 30s)) << "Chromium's tab strip is not on the accessibility bus" << [&] {
    std::string out;
    std::function<void(const ElementRef&, int)> dump = [&](const ElementRef& e, int d) {
      if (!e || d > 12) return;
      out += std::string(d * 2, ' ') + text(e, "AXRole").value_or("?") + " '" + text(e, "AXTitle").value_or("") + "'\n";
      for (auto& c : elements(e, "AXChildren")) dump(c, d + 1);
    };
    dump(accessibility->application(chromium.pid()), 0);
    return out;
  }();
  auto tabFrame = frame(tab);
  ASSERT_TRUE(tabFrame);

  installWindowPopouts({accessibility, std::make_shared<DropExtensions>(root / "bin", root / "extensions")});
  auto sent = std::make_shared<SentMessages>();
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("chromium", [sent](const json& m) { (*sent)(m); }, settings);
  ombrel::windows::testing::SessionEnd end(session);

  // A press on the tab's label: the headset is offered the tab.
  double u = (tabFrame->x + 24) / double(kWidth - 1), v = (tabFrame->y + tabFrame->height / 2) / double(kHeight - 1);
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u}, {"v", v}, {"control", true}});
  auto offered = sent->wait([](const json& m) {
    return m["type"] == "window_drag_browser_tab" || m["type"] == "window_drag_status";
  }, 0, 20s);
  ASSERT_TRUE(offered);
  ASSERT_EQ("window_drag_browser_tab", (*offered)["type"]) << offered->dump();
  const std::string title = (*offered)["title"];
  EXPECT_TRUE(title.starts_with("Good page")) << title;

  // The drop: the page opens in the panel under the extension's title.
  session->handle({{"type", "window_open"},
                   {"codecs", {"H264"}},
                   {"drag", {{"u", u}, {"v", v}, {"drag_id", kDrag}, {"browser", true}, {"virtual", true}}}});
  auto opened = sent->wait([](const json& m) { return m["type"] == "window_opened" || m["type"] == "window_error"; }, 0,
                           60s);
  ASSERT_TRUE(opened);
  ASSERT_EQ("window_opened", (*opened)["type"]) << opened->dump();
  uint32_t panel = (*opened)["window"];
  EXPECT_EQ("Browser", (*opened)["app"]);
  EXPECT_EQ(title + " (checked)", (*opened)["title"]);
  EXPECT_EQ(kDrag, (*opened)["browser_handoff"]);
  EXPECT_TRUE(BrowserPopoutPanel::shows(page, panel));

  // The headset shows it: Chromium closes the tab, and its other tab comes forward.
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", kDrag}});
  EXPECT_TRUE(x.waitForWindow("Second page - Chromium", 30s));
  EXPECT_TRUE(eventually([&] { return !tabOf(accessibility->application(chromium.pid()), "Good page"); }, 20s));
  EXPECT_TRUE(sent->ofType("window_browser_notice").empty());
}

}  // namespace
