// A browser tab dragged towards the headset, end to end on a private X
// display: the tab is read from the browser's (scripted) element tree, the
// browser's extension confirms it through the real desktop app, the page
// opens in a WebKitGTK panel from a local HTTP server, the panel is shared
// and decoded by Chromium, and the headset's confirmation closes the tab.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/windows/popouts/browser_popout_panel.hpp"
#include "service/windows/popouts/scripted_tree.hpp"
#include "service/windows/popouts/testdata/toolkit_session.hpp"
#include "service/windows/popouts/window_popouts.hpp"
#include "service/windows/testdata/chromium_headset.hpp"
#include "service/windows/testdata/window_test_support.hpp"
#include "service/windows/window_catalog.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using nlohmann::json;
using ombrel::testing::BrowserHarness;
using ombrel::testing::eventually;
using ombrel::windows::WindowCatalog;
using ombrel::windows::WindowShareSession;
using ombrel::windows::testing::ChromiumHeadset;
using ombrel::windows::testing::SentMessages;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kDrag = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr int kWidth = 1024, kHeight = 768;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(BrowserHandoff, ATabOpensInAPanelThatChromiumShowsAndIsClosedOnConfirmation) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  ombrel::testing::XDisplay x(ombrel::testing::XDisplay::Options{kWidth, kHeight, true});
  ombrel::popouts::testing::ToolkitSession toolkit(x.name());
  ASSERT_FALSE(toolkit.base().empty());
  ombrel::testing::TempDir temp;
  fs::path root = temp.path();
  fs::create_directories(root / "bin");
  fs::create_symlink(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", root / "bin" / "ombrel-desktop");
  write(root / "extensions" / "acme.tabs" / "package.json", R"({"name": "tabs", "publisher": "acme", "version": "1.0.0",
      "main": "main.js", "files": [], "engines": {"ombrel": "^0.1"},
      "contributes": {"windowDropProviders": [{"id": "tabs", "appBundleId": "org.example.browser", "kind": "browser-tab"}]}})");
  write(root / "extensions" / "acme.tabs" / "main.js", R"JS(
exports.activate = (c) => {
  c.window.registerDropProvider("tabs", (input) => ({ kind: "browser-tab", title: input.title + " (checked)" }));
};
)JS");
  setenv("OMBREL_TRANSPILE_CACHE", (root / "cache").c_str(), 1);

  // The "browser": an xterm whose process publishes a tab strip and the page.
  uint32_t browserWindow = static_cast<uint32_t>(x.xterm("browser", {}, {"-geometry", "60x12+300+300"}));
  WindowCatalog catalog(x.name());
  ASSERT_TRUE(eventually([&] { return catalog.windows({browserWindow})[browserWindow].onScreen; }));
  auto b = catalog.windows({browserWindow})[browserWindow];
  std::string page = toolkit.base() + "/page";
  auto tree = std::make_shared<ScriptedTree>(json{
      {"children",
       json::array({json{
           {"role", "AXWindow"},
           {"frame", {b.bounds.x, b.bounds.y, b.bounds.width, b.bounds.height}},
           {"children",
            json::array({json{{"role", "AXTabGroup"},
                              {"frame", {b.bounds.x, b.bounds.y, b.bounds.width, 30}},
                              {"children", json::array({json{{"name", "tab"},
                                                             {"role", "AXRadioButton"},
                                                             {"title", "Docs"},
                                                             {"selected", true},
                                                             {"actions", {"AXPress", "AXClose"}},
                                                             {"frame", {b.bounds.x, b.bounds.y, 150, 30}}}})}},
                         json{{"name", "page"},
                              {"role", "AXWebArea"},
                              {"url", page},
                              {"frame", {b.bounds.x, b.bounds.y + 30, b.bounds.width, b.bounds.height - 30}}}})}}})}});
  auto accessibility = std::make_shared<ScriptedAccessibility>();
  accessibility->add(b.pid, "org.example.browser", tree);
  installWindowPopouts({accessibility, std::make_shared<DropExtensions>(root / "bin", root / "extensions")});

  BrowserHarness browser;
  auto sent = std::make_shared<SentMessages>();
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("handoff", [sent](const json& m) { (*sent)(m); }, settings);
  ChromiumHeadset headset(browser, session, *sent);

  double u = (b.bounds.x + 40) / double(kWidth - 1), v = (b.bounds.y + 10) / double(kHeight - 1);
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u}, {"v", v}, {"control", true}});
  auto pressed = sent->waitType("window_drag_browser_tab");
  ASSERT_TRUE(pressed);
  EXPECT_EQ((json{{"type", "window_drag_browser_tab"},
                  {"drag_id", kDrag},
                  {"title", "Docs"},
                  {"message", "Opens the page in Ombrel, then closes this browser tab."}}),
            *pressed);

  session->handle({{"type", "window_open"},
                   {"codecs", {"H264"}},
                   {"drag", {{"u", u}, {"v", v}, {"drag_id", kDrag}, {"browser", true}, {"virtual", true}}}});
  auto opened = sent->waitType("window_opened", 0, 30s);
  ASSERT_TRUE(opened) << sent->all().back().dump();
  uint32_t panel = (*opened)["window"];
  EXPECT_EQ("Browser", (*opened)["app"]);
  EXPECT_EQ("Docs (checked)", (*opened)["title"]);
  EXPECT_EQ(kDrag, (*opened)["drag_id"]);
  EXPECT_EQ(kDrag, (*opened)["browser_handoff"]);
  EXPECT_TRUE(BrowserPopoutPanel::shows(page, panel));

  // Chromium decodes the panel's track.
  ASSERT_TRUE(headset.until([&] {
    auto track = headset.trackOf(panel);
    return track && track->value("frames", 0) >= 3;
  }, 30s)) << headset.decoded().dump();
  EXPECT_TRUE((*tree)["tab"]->performed() == std::vector<std::string>{}) << "the tab stays until the headset confirms";

  // A wrong token is ignored; the right one closes the source tab.
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}});
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", kDrag}});
  EXPECT_TRUE(eventually([&] { return (*tree)["tab"]->performed() == std::vector<std::string>{"AXClose"}; }, 10s));
  // The panel stays shared, and no notice says the tab stayed open.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sent->ofType("window_browser_notice").empty());
  EXPECT_TRUE(sent->ofType("window_closed").empty());

  // A tab whose page answers 404: no panel, the reason, and the tab stays.
  const std::string second = "9b2e4c1a-5d6f-4a8b-9c0d-1e2f3a4b5c6d";
  (*tree)["page"]->set("AXURL", UrlValue{toolkit.base() + "/missing"});
  session->handle({{"type", "window_drag_start"}, {"drag_id", second}, {"u", u}, {"v", v}, {"control", true}});
  session->handle({{"type", "window_open"},
                   {"drag", {{"u", u}, {"v", v}, {"drag_id", second}, {"browser", true}, {"virtual", true}}}});
  auto refused = sent->wait([&](const json& m) { return m["type"] == "window_error" && m["drag_id"] == second; }, 0, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ("browser_tab_unresolved", (*refused)["code"]);
  EXPECT_EQ("The page did not load at the tab\u2019s address in Ombrel. The Mac tab is still open.", (*refused)["message"]);
  EXPECT_EQ(std::vector<std::string>{"AXClose"}, (*tree)["tab"]->performed());

  // Closing the share closes the panel on the desktop too.
  session->handle({{"type", "window_close"}, {"window", panel}});
  EXPECT_TRUE(eventually([&] { return !catalog.windows({panel}).contains(panel); }, 10s));
  session->close();
}

}  // namespace
