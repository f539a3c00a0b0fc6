// Drags from the desktop towards the headset on a private X display with a
// window manager: an xterm dragged by its title bar with xdotool, presses on
// the bare desktop, and the Orca and Warp popouts of scripted applications
// answered by the real desktop app's extension.
#include "service/windows/popouts/window_popouts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/windows/popouts/scripted_tree.hpp"
#include "tests/support/chromium_headset.hpp"
#include "tests/support/window_share_fixtures.hpp"
#include "tests/support/browser_harness.hpp"
#include "service/windows/window_catalog.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using nlohmann::json;
using ombrel::testing::eventually;
using ombrel::windows::WindowCatalog;
using ombrel::windows::WindowShareSession;
using ombrel::windows::testing::SentMessages;
namespace fs = std::filesystem;

namespace {

const std::string kDrag = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kDragLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int kWidth = 1024, kHeight = 768;

void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

class Drags : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programs);
    fs::create_symlink(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", programs / "ombrel-desktop");
    fs::create_directories(extensions);
    setenv("OMBREL_TRANSPILE_CACHE", (root / "cache").c_str(), 1);
    installWindowPopouts({accessibility, std::make_shared<DropExtensions>(programs, extensions)});
    session = WindowShareSession::create("drags", [record = record](const json& m) { (*record)(m); },
                                         WindowShareSession::Settings{.display = x.name()});
  }
  void TearDown() override {
    ombrel::windows::testing::endSession(session);
  }

  // Fractions of the screen for a point.
  static double u(double px) { return px / (kWidth - 1); }
  static double v(double py) { return py / (kHeight - 1); }
  WindowCatalog::Info entry(uint32_t id) {
    WindowCatalog catalog(x.name());
    return catalog.windows({id}).at(id);
  }
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    int status = 0;
    x.run(all, &status);
    ASSERT_EQ(0, status);
  }
  // The extension that answers for Orca and Warp, and the helpers beside the service.
  void installExtension() {
    write(programs / "ombrel-warp", "#!/bin/sh\n", true);
    write(programs / "ombrel-orca-handoff", "#!/bin/sh\n", true);
    write(extensions / "acme.drops" / "package.json", R"({"name": "drops", "publisher": "acme", "version": "1.0.0",
      "main": "main.js", "files": [], "engines": {"ombrel": "^0.1"},
      "contributes": {"windowDropProviders": [
        {"id": "orca", "appBundleId": "com.stablyai.orca"},
        {"id": "warp", "appBundleId": "dev.warp.Warp-Preview"}]}})");
    write(extensions / "acme.drops" / "main.js", R"JS(
exports.activate = (c) => {
  c.window.registerDropProvider("orca", (input) =>
      input.title === "build" ? { session_id: "chat-" + input.pid, title: "Build chat" } : undefined);
  c.window.registerDropProvider("warp", (input) => ({ pane: "pane-7", title: input.title + " pane", cols: 100, rows: 30 }));
};
)JS");
  }

  ombrel::testing::XDisplay x{ombrel::testing::XDisplay::Options{kWidth, kHeight, true}};
  ombrel::testing::TempDir temp;
  fs::path root{temp.path()};
  fs::path programs = root / "bin";
  fs::path extensions = root / "extensions";
  std::shared_ptr<ScriptedAccessibility> accessibility = std::make_shared<ScriptedAccessibility>();
  // The session may still say something while the test ends.
  std::shared_ptr<SentMessages> record = std::make_shared<SentMessages>();
  SentMessages& sent = *record;
  std::shared_ptr<WindowShareSession> session;
};

TEST_F(Drags, AWindowDraggedOnTheDesktopIsMovedBackAndShared) {
  uint32_t xterm = static_cast<uint32_t>(x.xterm("dragged"));
  ASSERT_TRUE(eventually([&] { return entry(xterm).onScreen; }));
  auto before = entry(xterm).bounds;
  double px = before.x + 60, py = before.y - 8;  // on the title bar
  xdotool({"mousemove", "--sync", std::to_string(int(px)), std::to_string(int(py))});
  xdotool({"mousedown", "1"});
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u(px)}, {"v", v(py)}});
  auto pressed = sent.waitType("window_drag_status");
  ASSERT_TRUE(pressed);
  EXPECT_EQ((json{{"type", "window_drag_status"},
                  {"drag_id", kDragLower},
                  {"title", "dragged"},
                  {"message", "No enabled Ombrel extension can open this window."},
                  {"native_drag", true}}),
            *pressed);
  // The window manager moves the window along with the pointer, 300 points.
  for (int step = 1; step <= 10; ++step)
    xdotool({"mousemove", "--sync", std::to_string(int(px) + 30 * step), std::to_string(int(py))});
  ASSERT_TRUE(eventually([&] { return std::abs(entry(xterm).bounds.x - (before.x + 300)) <= 2; }))
      << entry(xterm).bounds.x;
  double dropX = px + 300;
  session->handle({{"type", "window_open"},
                   {"drag", {{"u", u(dropX)}, {"v", v(py)}, {"press_u", u(px)}, {"press_v", v(py)}, {"drag_id", kDrag}}}});
  xdotool({"mouseup", "1"});
  auto opened = sent.waitType("window_opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(xterm, (*opened)["window"].get<uint32_t>());
  EXPECT_EQ(kDragLower, (*opened)["drag_id"]);
  EXPECT_TRUE(eventually([&] {
    auto now = entry(xterm).bounds;
    return std::abs(now.x - before.x) <= 2 && std::abs(now.y - before.y) <= 2;
  })) << "moved back to " << before.x << "," << before.y << " from " << entry(xterm).bounds.x;
}

TEST_F(Drags, PressesAndDropsThatPopNothingOut) {
  uint32_t xterm = static_cast<uint32_t>(x.xterm("plain", {}, {"-geometry", "60x10+20+40"}));
  ASSERT_TRUE(eventually([&] { return entry(xterm).onScreen; }));
  auto bounds = entry(xterm).bounds;
  // The bare desktop, and a press without a usable point.
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", 0.99}, {"v", 0.99}});
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", "left"}, {"v", 0.5}});
  ASSERT_TRUE(eventually([&] { return sent.ofType("window_drag_status").size() == 2; }));
  for (auto& status : sent.ofType("window_drag_status")) {
    EXPECT_EQ("No window selected", status["title"]);
    EXPECT_EQ("Start the drag on a tab or pane supported by a Ombrel extension.", status["message"]);
    EXPECT_EQ(kDragLower, status["drag_id"]);
  }
  double cx = bounds.x + bounds.width / 2.0, cy = bounds.y + bounds.height / 2.0;
  struct Case {
    const char* what;
    json start;  // null: none
    json drag;
    std::string code;  // of the window_error; empty: window_opened
  };
  json press = {{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u(cx)}, {"v", v(cy)}};
  json dropOn = {{"u", u(cx)}, {"v", v(cy)}, {"virtual", true}};
  auto with = [](json a, json b) {
    a.update(b);
    return a;
  };
  const std::vector<Case> cases = {
      {"a browser drop without a tab at the press", press, with(dropOn, {{"drag_id", kDrag}, {"browser", true}}),
       "browser_tab_unresolved"},
      {"a drop that must not fall back to the window", press,
       with(dropOn, {{"drag_id", kDrag}, {"allow_window", false}}), "window_popout_disabled"},
      {"a drop of another drag", press,
       with(dropOn, {{"drag_id", "11111111-2222-3333-4444-555555555555"}}), "no_window"},
      {"a virtual drop of the press's window", press, with(dropOn, {{"drag_id", kDrag}}), ""},
      {"a press that resolves nothing, then a drop without an id", with(press, {{"allow_extensions", false}}),
       dropOn, ""},
  };
  for (const auto& c : cases) {
    size_t from = sent.size();
    if (!c.start.is_null()) session->handle(c.start);
    session->handle({{"type", "window_open"}, {"drag", c.drag}});
    auto answer = sent.wait(
        [](const json& m) { return m["type"] == "window_error" || m["type"] == "window_opened"; }, from);
    ASSERT_TRUE(answer) << c.what;
    if (c.code.empty()) {
      EXPECT_EQ("window_opened", (*answer)["type"]) << c.what << answer->dump();
      EXPECT_EQ(xterm, (*answer)["window"].get<uint32_t>()) << c.what;
    } else {
      EXPECT_EQ(c.code, (*answer)["code"]) << c.what << answer->dump();
      if (c.drag.contains("drag_id")) {
        EXPECT_EQ(dragID(c.drag["drag_id"]), (*answer)["drag_id"]) << c.what;
      }
    }
  }
  // A drop whose point is not a number gets no answer at all.
  size_t from = sent.size();
  session->handle({{"type", "window_open"}, {"drag", {{"u", "x"}, {"v", 0.5}, {"drag_id", kDrag}}}});
  session->handle({{"type", "window_list"}});
  size_t listed = 0;
  ASSERT_TRUE(sent.waitType("window_list", from, std::chrono::seconds(10), &listed));
  for (size_t i = from; i < listed; ++i) {
    auto type = sent.all()[i]["type"];
    EXPECT_TRUE(type != "window_error" && type != "window_opened") << sent.all()[i].dump();
  }
}

TEST_F(Drags, OrcaChatsAndWarpPanesAnswerWithTheirHelpers) {
  installExtension();
  uint32_t orcaWindow = static_cast<uint32_t>(x.xterm("orca", {}, {"-geometry", "60x10+20+40"}));
  uint32_t warpWindow = static_cast<uint32_t>(x.xterm("warp", {}, {"-geometry", "60x10+20+400"}));
  ASSERT_TRUE(eventually([&] { return entry(orcaWindow).onScreen && entry(warpWindow).onScreen; }));
  auto orca = entry(orcaWindow), warp = entry(warpWindow);
  // The Orca process publishes a tab strip with the tab "build" over its window.
  json strip = {{"classes", {"terminal-tab-strip"}},
                {"frame", {orca.bounds.x, orca.bounds.y, 300, 30}},
                {"children",
                 json::array({json{{"classes", {"bg-tab-active"}},
                                   {"frame", {orca.bounds.x, orca.bounds.y, 150, 30}},
                                   {"children", json::array({json{{"role", "AXStaticText"},
                                                                  {"value", "build"},
                                                                  {"frame", {orca.bounds.x, orca.bounds.y, 100, 30}}}})}}})}};
  json web = {{"role", "AXWebArea"},
              {"frame", {orca.bounds.x, orca.bounds.y, orca.bounds.width, orca.bounds.height}},
              {"children", json::array({strip})}};
  accessibility->add(orca.pid, "com.stablyai.orca",
                     std::make_shared<ScriptedTree>(json{{"children", json::array({json{{"role", "AXWindow"},
                                                                                         {"frame", web["frame"]},
                                                                                         {"children", json::array({web})}}})}}));
  accessibility->add(warp.pid, "dev.warp.Warp-Preview", nullptr);

  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u(orca.bounds.x + 10)}, {"v", v(orca.bounds.y + 10)}});
  auto tab = sent.waitType("window_drag_orca_tab");
  ASSERT_TRUE(tab);
  EXPECT_EQ((json{{"type", "window_drag_orca_tab"}, {"drag_id", kDragLower}, {"title", "build"}}), *tab);
  session->handle({{"type", "window_open"},
                   {"drag", {{"u", 0.5}, {"v", 0.5}, {"drag_id", kDrag}, {"virtual", true}}}});
  auto chat = sent.waitType("window_orca_chat", 0, std::chrono::seconds(20));
  ASSERT_TRUE(chat);
  EXPECT_EQ((json{{"type", "window_orca_chat"},
                  {"drag_id", kDragLower},
                  {"session_id", "chat-" + std::to_string(orca.pid)},
                  {"title", "Build chat"},
                  {"executable", (programs / "ombrel-orca-handoff").string()}}),
            *chat);

  // On Orca but not on a chat tab: the "Orca" status.
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u(orca.bounds.x + 200)}, {"v", v(orca.bounds.y + 100)}});
  auto orcaStatus = sent.waitType("window_drag_status");
  ASSERT_TRUE(orcaStatus);
  EXPECT_EQ("Orca", (*orcaStatus)["title"]);
  EXPECT_EQ(true, (*orcaStatus)["native_drag"]);

  // Warp: nothing at the press, the resolved pane follows; the drop names the helper.
  size_t from = sent.size();
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u(warp.bounds.x + 10)}, {"v", v(warp.bounds.y + 10)}});
  auto pane = sent.waitType("window_drag_warp_pane", from, std::chrono::seconds(20));
  ASSERT_TRUE(pane);
  EXPECT_EQ("warp pane", (*pane)["title"]);
  session->handle({{"type", "window_open"},
                   {"drag", {{"u", 0.5}, {"v", 0.5}, {"drag_id", kDrag}, {"virtual", true}, {"warp", true}}}});
  auto answer = sent.waitType("window_warp_pane", from, std::chrono::seconds(20));
  ASSERT_TRUE(answer);
  EXPECT_EQ((json{{"type", "window_warp_pane"},
                  {"drag_id", kDragLower},
                  {"title", "warp pane"},
                  {"executable", (programs / "ombrel-warp").string()},
                  {"args", {"attach", "--", "pane-7"}},
                  {"cols", 100},
                  {"rows", 30}}),
            *answer);
}

TEST_F(Drags, OrcaProjectsSidebarIsSharedPickedFromAndEndsWhenHidden) {
  const std::string request = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  json open = {{"type", "window_projects_open"}, {"request_id", request}, {"codecs", {"H264"}}};
  auto error = [&](const json& message) -> std::string {
    size_t from = sent.size();
    session->handle(message);
    auto e = sent.waitType("window_projects_error", from, std::chrono::seconds(5));
    return e ? (*e)["message"].get<std::string>() : "none";
  };
  // Before the extension, the permission and an Orca window are there.
  EXPECT_EQ("Enable the Orca extension in Ombrel Desktop.", error(open));
  installExtension();
  accessibility->setTrusted(false);
  EXPECT_EQ("Allow Ombrel Desktop in the desktop's Accessibility settings.", error(open));
  accessibility->setTrusted(true);
  EXPECT_EQ("Open an Orca window on your computer.", error(open));

  uint32_t orcaWindow = static_cast<uint32_t>(x.xterm("orca", {}, {"-geometry", "80x30+20+40"}));
  ASSERT_TRUE(eventually([&] { return entry(orcaWindow).onScreen; }));
  auto b = entry(orcaWindow).bounds;
  auto tree = std::make_shared<ScriptedTree>(json{{"children", json::array()}});
  accessibility->add(entry(orcaWindow).pid, "com.stablyai.orca", tree);
  EXPECT_EQ("Open the Projects sidebar in Orca.", error(open));

  json row = {{"classes", {"agent-disclosure-row"}},
              {"frame", {b.x, b.y + 60, 200, 30}},
              {"children", json::array({json{{"classes", {"leading-snug"}},
                                             {"frame", {b.x + 10, b.y + 60, 150, 30}},
                                             {"children", json::array({json{{"role", "AXStaticText"},
                                                                            {"value", "build"},
                                                                            {"frame", {b.x + 10, b.y + 60, 150, 30}}}})}}})}};
  json option = {{"dom_id", "worktree-list-option-local%7Crepo%3A%3Amain"},
                 {"frame", {b.x, b.y + 60, 200, 30}},
                 {"children", json::array({row})}};
  json sidebar = {{"name", "sidebar"},
                  {"classes", {"bg-worktree-sidebar", "overflow-hidden"}},
                  {"frame", {b.x, b.y + 10, 200, b.height - 20}},
                  {"children",
                   json::array({json{{"role", "AXButton"}, {"title", "Projects"}, {"frame", {b.x, b.y + 20, 200, 32}}},
                                json{{"classes", {"worktree-sidebar-scrollbar"}},
                                     {"frame", {b.x, b.y + 52, 200, 150}},
                                     {"children", json::array({option})}}})}};
  tree->application()->append(tree->make(json{{"role", "AXWindow"},
                                              {"frame", {b.x, b.y, b.width, b.height}},
                                              {"children", json::array({json{{"role", "AXWebArea"},
                                                                             {"frame", {b.x, b.y, b.width, b.height}},
                                                                             {"children", json::array({sidebar})}}})}}));
  size_t from = sent.size();
  session->handle(open);
  auto opened = sent.waitType("window_opened", from, std::chrono::seconds(10));
  ASSERT_TRUE(opened) << sent.all().back().dump();
  EXPECT_EQ(4026531839u, (*opened)["window"].get<uint32_t>());
  EXPECT_EQ("Projects", (*opened)["title"]);
  EXPECT_EQ(true, (*opened)["orca_projects"]);
  EXPECT_EQ(request, (*opened)["request_id"]);
  EXPECT_EQ(200, (*opened)["point_width"]);
  EXPECT_EQ(190, (*opened)["point_height"]);  // from 8 points above the heading to the scroll area's end

  // A press on the agent row, then its drop: the chat's helper.
  double rowV = (60 + 15 - 12.0) / 189;
  session->handle({{"type", "window_projects_press"}, {"drag_id", kDrag}, {"u", 0.5}, {"v", rowV}});
  auto picked = sent.waitType("window_drag_orca_tab", from);
  ASSERT_TRUE(picked);
  EXPECT_EQ((json{{"type", "window_drag_orca_tab"}, {"drag_id", kDragLower}, {"title", "build"}}), *picked);
  session->handle({{"type", "window_projects_drop"}, {"drag_id", kDrag}});
  auto chat = sent.waitType("window_orca_chat", from, std::chrono::seconds(20));
  ASSERT_TRUE(chat);
  EXPECT_EQ("Build chat", (*chat)["title"]);
  size_t again = sent.size();
  session->handle({{"type", "window_projects_drop"}, {"drag_id", kDrag}});
  auto unresolved = sent.waitType("window_error", again);
  ASSERT_TRUE(unresolved);
  EXPECT_EQ("orca_tab_unresolved", (*unresolved)["code"]);
  EXPECT_EQ("Start the drag on an Orca agent row.", (*unresolved)["message"]);

  // The user hides the sidebar: the share ends.
  auto hidden = (*tree)["sidebar"];
  hidden->parent()->remove(hidden);
  auto closed = sent.wait(
      [](const json& m) { return m["type"] == "window_closed" && m["window"] == 4026531839u; }, from,
      std::chrono::seconds(5));
  ASSERT_TRUE(closed);
  EXPECT_EQ("projects_hidden", (*closed)["reason"]);
}

TEST_F(Drags, OrcaProjectsSidebarReachesChromiumCropped) {
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  installExtension();
  uint32_t orcaWindow = static_cast<uint32_t>(x.xterm("orca", {}, {"-geometry", "80x30+20+40"}));
  ASSERT_TRUE(eventually([&] { return entry(orcaWindow).onScreen; }));
  auto b = entry(orcaWindow).bounds;
  json sidebar = {{"classes", {"bg-worktree-sidebar", "overflow-hidden"}},
                  {"frame", {b.x, b.y + 10, 200, b.height - 20}},
                  {"children", json::array({json{{"role", "AXButton"}, {"title", "Projects"}, {"frame", {b.x, b.y + 20, 200, 32}}},
                                            json{{"classes", {"worktree-sidebar-scrollbar"}}, {"frame", {b.x, b.y + 52, 200, 150}}}})}};
  accessibility->add(entry(orcaWindow).pid, "com.stablyai.orca",
                     std::make_shared<ScriptedTree>(json{{"children", json::array({json{
                         {"role", "AXWindow"}, {"frame", {b.x, b.y, b.width, b.height}}, {"children", json::array({sidebar})}}})}}));
  ombrel::testing::BrowserHarness browser;
  ombrel::windows::testing::ChromiumHeadset headset(browser, session, sent);
  session->handle({{"type", "window_projects_open"}, {"request_id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}, {"codecs", {"H264"}}});
  ASSERT_TRUE(sent.waitType("window_opened", 0, std::chrono::seconds(10)));
  // The track shows the sidebar's 200 x 190 points, not the whole window.
  EXPECT_TRUE(headset.until([&] {
    auto track = headset.trackOf(4026531839u);
    return track && track->value("frames", 0) >= 3 && (*track)["width"] == 200 && (*track)["height"] == 190;
  }, std::chrono::seconds(30))) << headset.decoded().dump();
}

}  // namespace
