// ombrel-desktop on a Wayland desktop: the real app in the tests' headless
// sway, with and without XWayland beside it. Its windows are Wayland
// windows (GTK's Wayland back-end, XWayland or not), every page draws in
// them, the settings window's own title bar drives the window, the tray item
// reaches the desktop's StatusNotifier host (swaybar), the casting viewer
// pops out and plays link video, and Ghost Cast says why it is not
// available here. Screenshots of the desktop (grim) go to
// OMBREL_WEBVIEW_SHOTS when that names a folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "app/core/app_config.hpp"
#include "app/core/casting/casting_test_support.hpp"
#include "app/core/packs/install_links.hpp"
#include "app/core/page_test_support.hpp"
#include "app/core/shell/screen_cells_test_support.hpp"
#include "common/paths.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/wayland_session.hpp"
#include "tests/support/webkit_driver.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop {
namespace {

using namespace testing;
using ombrel::testing::WaylandSession;
using ombrel::testing::WebKitDriver;

// The sway tree's windows (views): name, app id, shell, border, and where
// the window's own content is on the screen.
struct View {
  std::string name, appId, shell, border;
  int x = 0, y = 0, width = 0, height = 0;
};

void collect(const Json& node, std::vector<View>& out) {
  if (node.contains("shell") && node["shell"].is_string()) {
    View v;
    v.name = node.value("name", "");
    if (node.contains("app_id") && node["app_id"].is_string()) v.appId = node["app_id"].get<std::string>();
    v.shell = node.value("shell", "");
    v.border = node.value("border", "");
    if (node.contains("rect") && node.contains("window_rect")) {
      v.x = node["rect"].value("x", 0) + node["window_rect"].value("x", 0);
      v.y = node["rect"].value("y", 0) + node["window_rect"].value("y", 0);
      v.width = node["window_rect"].value("width", 0);
      v.height = node["window_rect"].value("height", 0);
    }
    out.push_back(v);
  }
  for (const char* children : {"nodes", "floating_nodes"})
    if (node.contains(children))
      for (const auto& child : node[children]) collect(child, out);
}

// Text of the first element matching `selector` in the current window, "" without one.
std::string textOf(WebKitDriver& driver, const std::string& selector) {
  auto value = driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                              Json::array({selector}));
  return value.is_string() ? value.get<std::string>() : "";
}

class WaylandShell : public AppPage, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    if (auto what = WebKitDriver::missing(); !what.empty()) GTEST_SKIP() << what;
    if (GetParam() && !WaylandSession::hasXWayland()) GTEST_SKIP() << "needs XWayland (scripts/setup.sh installs it)";
    for (const char* program : {"grim", "ffmpeg"})
      if (ombrel::testing::XDisplay::which(program).empty()) GTEST_SKIP() << "needs " << program;
    WaylandSession::Options options;
    options.width = 1280;
    options.height = 900;
    options.xwayland = GetParam();
    options.tray = true;
    session_ = std::make_unique<WaylandSession>(options);
    driver_ = std::make_unique<WebKitDriver>();
    auto env = session_->environment();
    // The app runs as the test's own user beside the desktop's: its
    // compositor socket by its full path, the desktop's bus, and XWayland's
    // display when there is one.
    desktop_.extraEnvironment = {{"WAYLAND_DISPLAY", session_->runtimeDirectory() + "/" + env["WAYLAND_DISPLAY"]},
                                 {"DISPLAY", session_->xDisplay()},
                                 {"XDG_SESSION_TYPE", "wayland"},
                                 {"XDG_CURRENT_DESKTOP", "sway"},
                                 {"DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"]},
                                 {"NO_AT_BRIDGE", "1"},
                                 {"OMBREL_DESKTOP_AUTOMATION", "1"},
                                 {"WEBKIT_INSPECTOR_SERVER", driver_->inspectorAddress()}};
    // The desktop's tray host (another user here) reads the tray glyph the
    // app writes into its temporary folder.
    ::chmod(desktop_.home.path().c_str(), 0711);
    ::chmod(desktop_.runDir.c_str(), 0711);
    needsChromium_ = false;
    AppPage::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_THROW(driver_->startSession()) << desktop_.app->stderrText();
  }
  void TearDown() override {
    driver_.reset();
    AppPage::TearDown();
    session_.reset();
  }

  std::vector<View> views() {
    std::vector<View> out;
    auto tree = Json::parse(session_->run({"swaymsg", "-r", "-t", "get_tree"}), nullptr, false);
    if (tree.is_object()) collect(tree, out);
    return out;
  }
  std::optional<View> view(const std::string& name) {
    for (const auto& v : views())
      if (v.name == name) return v;
    return std::nullopt;
  }
  std::optional<View> waitForView(const std::string& name) {
    std::optional<View> found;
    ombrel::testing::eventually([&] { return (found = view(name)).has_value() && found->width > 0; }, 30s);
    return found;
  }

  // A screenshot of the desktop as a person sees it, kept in
  // OMBREL_WEBVIEW_SHOTS when that names a folder; its file.
  std::string shoot(const std::string& name) {
    std::string file = desktop_.home.path() + "/" + name + ".png";
    session_->screenshot(file);
    if (auto folder = ombrel::environment("OMBREL_WEBVIEW_SHOTS"); folder && !folder->empty())
      fs::copy_file(file, *folder + "/wayland-" + std::string(GetParam() ? "xwayland-" : "") + name + ".png",
                    fs::copy_options::overwrite_existing);
    return file;
  }

  // Whether the desktop shows, in `window`'s place, what the driver's
  // current view drew (the page as WebKit paints it): the compositor's
  // picture is taken until it caught up.
  // The window's place is read again from the compositor for each picture.
  ::testing::AssertionResult shows(const View& seen, const std::string& name) {
    const View window = view(seen.name).value_or(seen);
    const std::string drawn = desktop_.home.path() + "/" + name + "-view.png";
    // WebDriver's screenshot waits for the page's next drawing, which a page
    // where nothing changes never does: a pixel of it changes meanwhile,
    // by too little to see.
    driver_->execute(R"(const p = document.createElement('div'); p.id = 'shot-tick';
      p.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.append(p); let n = 0;
      window.__shotTick = setInterval(() => { p.style.background = 'rgba(0,0,0,' + (++n % 2 ? 0.01 : 0.02) + ')'; }, 30);)");
    driver_->screenshot(drawn);
    driver_->execute("clearInterval(window.__shotTick); document.getElementById('shot-tick').remove();");
    auto expected = cells(drawn, 0, 0, window.width, window.height, 40, 30);
    if (expected.empty()) return ::testing::AssertionFailure() << "the view's screenshot is unreadable";
    double best = 255;
    ombrel::testing::eventually([&] {
      best = std::min(best, difference(cells(shoot(name), window.x, window.y, window.width, window.height, 40, 30),
                                       expected));
      return best < 6;
    }, 15s);
    if (best >= 6) return ::testing::AssertionFailure() << name << ": the desktop shows another picture (" << best << ")";
    return ::testing::AssertionSuccess();
  }

  // A command through the loopback back-end: its answer (a failure's text).
  Json call(const std::string& name, const Json& body) {
    namespace http = boost::beast::http;
    auto response = ipc::testing::request(desktop_.address.port, http::verb::post,
                                          "/ipc/" + name + "?token=" + desktop_.address.token, body.dump(),
                                          {{"content-type", "application/json"}});
    return Json::parse(response.body.dump());
  }

  std::unique_ptr<WaylandSession> session_;
  std::unique_ptr<WebKitDriver> driver_;
};

TEST_P(WaylandShell, EveryPageDrawsInTheAppsWaylandWindow) {
  auto main = waitForView("Ombrel Desktop");
  ASSERT_TRUE(main) << session_->run({"swaymsg", "-t", "get_tree"}) << desktop_.app->stderrText();
  // A Wayland window, XWayland or not, with the compositor's decorations.
  EXPECT_EQ(main->shell, "xdg_shell");
  EXPECT_EQ(main->appId, "ombrel-desktop");
  // (A window the compositor has just mapped may show no border for a moment
  // before it takes the decorations the window asks for.)
  std::set<std::string> borders;
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    auto now = view("Ombrel Desktop");
    if (now) borders.insert(now->border);
    return now && now->border == "normal";
  }, 10s)) << "borders seen: " << Json(borders).dump();
  main = view("Ombrel Desktop");
  ASSERT_TRUE(main);
  EXPECT_EQ(driver_->execute("return [innerWidth, innerHeight]"), Json::array({main->width, main->height}));
  EXPECT_NE(desktop_.app->stderrText().find("windows and tray on the Wayland display"), std::string::npos)
      << desktop_.app->stderrText();
  // The screen is read through the desktop's portal: allowed.
  auto status = call("status", {{"since", 0}});
  EXPECT_EQ(status["permissions"]["screen_recording"], true) << status;

  // Every pane of the settings window.
  driver_->navigate("ombrel://app/");
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('pane-title').textContent === 'General'", 30s));
  auto panes = driver_->execute(
      "return Array.from(document.querySelectorAll('.settings-nav button')).map((b) => [b.dataset.page, "
      "b.textContent.trim()])");
  ASSERT_GE(panes.size(), 10u) << panes;
  for (const auto& pane : panes) {
    const std::string page = pane[0], title = pane[1];
    SCOPED_TRACE("settings pane " + page);
    driver_->click(".settings-nav button[data-page='" + page + "']");
    ASSERT_TRUE(driver_->waitFor("return document.getElementById('pane-title').textContent === " + Json(title).dump(),
                                 10s))
        << textOf(*driver_, "#pane-title");
    EXPECT_TRUE(shows(*main, "settings-" + page));
  }

  // Every page of the tool window.
  driver_->navigate("ombrel://app/classic.html?tool=status");
  ASSERT_TRUE(driver_->waitFor("return document.querySelectorAll('#services .service .pill.running').length === 2", 45s))
      << desktop_.app->stderrText();
  auto pages = driver_->execute(
      "return Array.from(document.querySelectorAll('#sidebar button.nav')).filter((b) => b.offsetParent)"
      ".map((b) => b.dataset.page)");
  ASSERT_GE(pages.size(), 8u) << pages;
  for (const auto& entry : pages) {
    const std::string page = entry;
    SCOPED_TRACE("tool page " + page);
    driver_->click("button.nav[data-page='" + page + "']");
    ASSERT_TRUE(driver_->waitFor("return !document.getElementById('page-" + page + "').hidden", 10s));
    EXPECT_TRUE(shows(*main, "tool-" + page));
  }
}

TEST_P(WaylandShell, TheSettingsWindowsOwnTitleBarDrivesTheWaylandWindow) {
  ASSERT_TRUE(waitForView("Ombrel Desktop")) << desktop_.app->stderrText();
  driver_->navigate("ombrel://app/");
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('pane-title').textContent === 'General'", 30s));
  // The headset's "windows" style: the page's own bar, and the compositor
  // draws no decorations of its own (sway draws its bar on tiled windows
  // whatever they ask: the window floats here, as a stacking desktop's do).
  session_->run({"swaymsg", "[title=\"Ombrel Desktop\"] floating enable"});
  Headset headset(desktop_.linkPort, desktop_.configuration);
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"window_style", "windows"}}}}.dump());
  ASSERT_TRUE(driver_->waitFor("const b = document.getElementById('desktop-title-bar'); return Boolean(b && !b.hidden)", 20s));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return view("Ombrel Desktop")->border == "csd"; }, 10s))
      << view("Ombrel Desktop")->border;
  auto main = view("Ombrel Desktop");
  EXPECT_TRUE(shows(*main, "title-bar"));
  // Maximizing: a tiling compositor keeps the window as it is, and the bar
  // says what the window is, not what was asked.
  auto answer = driver_->executeAsync(R"(const done = arguments[arguments.length - 1];
    import('/common/bridge.js').then(({ windowControl }) => windowControl('toggle-maximize'))
      .then((state) => done(state), (e) => done(String(e)));)");
  EXPECT_EQ(answer.value("maximized", true), false) << answer;
  driver_->click("#desktop-title-bar button.maximize");
  EXPECT_TRUE(driver_->waitFor("return document.querySelector('#desktop-title-bar button.maximize').title === 'Maximize'",
                               10s));
  // Minimizing is the compositor's to do (sway has no minimized windows):
  // the window stays and the app answers.
  driver_->click("#desktop-title-bar button.minimize");
  EXPECT_TRUE(view("Ombrel Desktop"));

  // Back to the macOS style: the bar hides and the decorations return.
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"window_style", "macos"}}}}.dump());
  ASSERT_TRUE(driver_->waitFor("return document.getElementById('desktop-title-bar').hidden", 20s));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return view("Ombrel Desktop")->border == "normal"; }, 10s))
      << view("Ombrel Desktop")->border;

  // The bar's Close closes the window; the app keeps running, and opening
  // it again brings the window back.
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"window_style", "windows"}}}}.dump());
  ASSERT_TRUE(driver_->waitFor("const b = document.getElementById('desktop-title-bar'); return Boolean(b && !b.hidden)", 20s));
  driver_->click("#desktop-title-bar button.close");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !view("Ombrel Desktop"); }, 10s));
  EXPECT_FALSE(desktop_.app->waitExit(200ms).has_value()) << "closing the window quit the app";
  // (A second start hands over no links: it brings the main window forward.)
  ASSERT_TRUE(install_links::hand_over(desktop_.runDir / (std::string(kIdentifier) + ".links.sock"), {}));
  EXPECT_TRUE(waitForView("Ombrel Desktop"));
}

TEST_P(WaylandShell, TheTrayItemReachesTheDesktopsStatusNotifierHost) {
  ASSERT_TRUE(waitForView("Ombrel Desktop")) << desktop_.app->stderrText();
  auto property = [&](const std::string& service, const std::string& path, const std::string& interface,
                      const std::string& name) {
    return session_->run({"dbus-send", "--session", "--print-reply", "--dest=" + service, path,
                          "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name});
  };
  // swaybar's watcher lists the app's item ("BUS-NAME/PATH").
  std::string registered;
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    registered = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                          "RegisteredStatusNotifierItems");
    return registered.find("string \"") != std::string::npos;
  }, 20s)) << registered << session_->logs();
  auto quote = registered.find("string \"") + 8;
  std::string item = registered.substr(quote, registered.find('"', quote) - quote);
  auto slash = item.find('/');
  ASSERT_NE(slash, std::string::npos) << item;
  const std::string name = item.substr(0, slash), path = item.substr(slash);
  EXPECT_NE(property(name, path, "org.kde.StatusNotifierItem", "Title").find("\"Ombrel Desktop\""), std::string::npos);
  EXPECT_NE(property(name, path, "org.kde.StatusNotifierItem", "Status").find("\"Active\""), std::string::npos);
  EXPECT_NE(property(name, path, "org.kde.StatusNotifierItem", "IconName").find("\"ombrel-tray\""), std::string::npos);
  // Its menu is published for the host.
  EXPECT_NE(property(name, path, "org.kde.StatusNotifierItem", "Menu").find("object path"), std::string::npos);
  // The bar shows the glyph at its right end: black on the light bar, where
  // a missing icon would be swaybar's red sign.
  std::vector<uint8_t> corner;
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    corner = cells(shoot("tray"), 1280 - 24, 0, 24, 20, 24, 20);
    size_t dark = 0;
    for (size_t i = 0; i + 2 < corner.size(); i += 3)
      if (corner[i] < 60 && corner[i + 1] < 60 && corner[i + 2] < 60) ++dark;
    return dark >= 20;
  }, 20s)) << "no glyph in the tray";
  for (size_t i = 0; i + 2 < corner.size(); i += 3)
    EXPECT_FALSE(corner[i] > 150 && corner[i + 1] < 80 && corner[i + 2] < 80) << "a missing icon's sign";
}

TEST_P(WaylandShell, TheCastingWindowPopsOutAsAWaylandWindowAndPlaysLinkVideo) {
  ASSERT_TRUE(waitForView("Ombrel Desktop")) << desktop_.app->stderrText();
  Headset headset(desktop_.linkPort, desktop_.configuration);
  headset.send(kCastEvent, R"({"type":"present","on":true,"name":"Quest 3"})");
  driver_->navigate("ombrel://app/classic.html?tool=viewer");
  ASSERT_TRUE(headset.hear("watch", 30s)) << desktop_.app->stderrText();
  EXPECT_EQ(call("viewer_open", {{"paused", false}}).dump(), "null");
  auto casting = waitForView("Ombrel Casting");
  ASSERT_TRUE(casting) << session_->run({"swaymsg", "-t", "get_tree"}) << desktop_.app->stderrText();
  EXPECT_EQ(casting->shell, "xdg_shell");
  ASSERT_TRUE(driver_->switchToWindowShowing("/casting/index.html", 20s));
  // The popped-out viewer watches anew; the headset's link video plays there,
  // each drawn picture acknowledged.
  std::optional<Json> watch;
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    auto heard = headset.hear("watch", 1s);
    if (heard) watch = heard;
    return watch && driver_->execute("return window.__ombrelWindow") == "viewer";
  }, 30s)) << desktop_.app->stderrText();
  const std::string session = (*watch)["session"];
  headset.send(kCastEvent, Json{{"type", "stream"}, {"session", session}, {"route", "usb"}}.dump());
  Encoder encoder(640, 360, "main");
  ASSERT_TRUE(encoder.ok());
  std::set<uint32_t> acked;
  for (uint32_t frame = 1; acked.size() < 20 && frame < 200; ++frame) {
    auto [unit, key] = encoder.next(frame == 1);
    headset.send(kCastVideo, packet(key, session, frame, 640, 360, unit));
    auto ack = headset.hear("ack", 10s);
    ASSERT_TRUE(ack) << "frame " << frame << "\n" << desktop_.app->stderrText();
    acked.insert((*ack)["frame"].get<uint32_t>());
  }
  EXPECT_EQ(acked.size(), 20u);
  EXPECT_EQ(textOf(*driver_, ".viewer-pill"), "Live");
  // Its page is laid out in the window's size, the picture drawn in it.
  casting = waitForView("Ombrel Casting");
  EXPECT_EQ(driver_->execute("return [innerWidth, innerHeight]"), Json::array({casting->width, casting->height}));
  EXPECT_GT(driver_->execute("return document.querySelector('.viewer-canvas').getBoundingClientRect().width"), 300);
  EXPECT_TRUE(shows(*casting, "casting-window"));
}

// Quit from the tray's menu, as a person does it through the desktop's tray
// host: the app and both instances end, and what the run made in the
// runtime folder goes with them.
TEST_P(WaylandShell, QuittingFromTheTrayLeavesNothingOfTheRunBehind) {
  ASSERT_TRUE(waitForView("Ombrel Desktop")) << desktop_.app->stderrText();
  auto started = desktop_.app->waitForStderr("started ombrel-streamer (pid ");
  ASSERT_TRUE(started) << desktop_.app->stderrText();
  const auto at = started->find("(pid ") + 5;
  const pid_t streamer = static_cast<pid_t>(std::stol(started->substr(at)));
  const fs::path token = desktop_.runDir / ("ombrel-streamer-" + std::to_string(desktop_.displayPort) + ".token");
  const fs::path glyph = desktop_.runDir / (std::string(kIdentifier) + ".tray");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return fs::exists(token); }, 20s));
  EXPECT_TRUE(fs::exists(glyph));
  EXPECT_TRUE(fs::exists(desktop_.runDir / (std::string(kIdentifier) + ".links.sock")));

  // The item's menu as the host reads it: the id of its quit entry.
  std::string registered;
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    registered = session_->run({"dbus-send", "--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                                "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                                "string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"});
    return registered.find("string \"") != std::string::npos;
  }, 20s)) << registered << session_->logs();
  auto quote = registered.find("string \"") + 8;
  std::string item = registered.substr(quote, registered.find('"', quote) - quote);
  const std::string name = item.substr(0, item.find('/')), path = item.substr(item.find('/'));
  std::string menu = session_->run({"dbus-send", "--session", "--print-reply", "--dest=" + name, path,
                                    "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierItem",
                                    "string:Menu"});
  auto objectPath = menu.find("object path \"");
  ASSERT_NE(objectPath, std::string::npos) << menu;
  objectPath += 13;
  menu = menu.substr(objectPath, menu.find('"', objectPath) - objectPath);
  std::string layout = session_->run({"dbus-send", "--session", "--print-reply", "--dest=" + name, menu,
                                      "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1", "array:string:label"});
  auto label = layout.find("\"Quit Ombrel Desktop\"");
  ASSERT_NE(label, std::string::npos) << layout;
  auto idAt = layout.rfind("int32 ", label);
  ASSERT_NE(idAt, std::string::npos) << layout;
  const std::string id = std::to_string(std::stoi(layout.substr(idAt + 6)));
  int status = -1;
  session_->run({"dbus-send", "--session", "--print-reply", "--dest=" + name, menu, "com.canonical.dbusmenu.Event",
                 "int32:" + id, "string:clicked", "variant:int32:0", "uint32:0"}, &status);
  EXPECT_EQ(status, 0);

  auto ended = desktop_.app->waitExit(20s);
  ASSERT_TRUE(ended) << desktop_.app->stderrText();
  EXPECT_EQ(*ended, 0);
  EXPECT_TRUE(ombrel::testing::eventually([&] { return ::kill(streamer, 0) != 0; }, 10s)) << "the streamer still runs";
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(desktop_.runDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    for (const char* made : {".sock", ".token", ".tray", ".http-url", ".pid", ".png"})
      if (file.ends_with(made)) left.push_back(fs::relative(it->path(), desktop_.runDir).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << desktop_.app->stderrText();
}

// Said at once, also while the casting window is popped out: docking it
// first would only lead to the same answer.
TEST_P(WaylandShell, GhostCastSaysWhyItIsNotAvailableOnThisDesktop) {
  ASSERT_TRUE(waitForView("Ombrel Desktop")) << desktop_.app->stderrText();
  const std::string unavailable =
      "Ghost Cast needs its shortcut, and this Wayland desktop offers no global shortcuts (its desktop portal has "
      "none), so Ghost Cast isn't available here.";
  const Json start = {{"shortcut", "Shift+Escape"}, {"showOutline", true}, {"recordingAspect", nullptr}};
  EXPECT_EQ(call("ghost_cast_open", start), unavailable);
  EXPECT_FALSE(view("Ombrel Ghost Cast"));
  EXPECT_EQ(call("viewer_open", {{"paused", true}}).dump(), "null");
  ASSERT_TRUE(waitForView("Ombrel Casting")) << desktop_.app->stderrText();
  EXPECT_EQ(call("ghost_cast_open", start), unavailable);
  EXPECT_FALSE(view("Ombrel Ghost Cast"));
  EXPECT_TRUE(view("Ombrel Casting"));
}

INSTANTIATE_TEST_SUITE_P(XWayland, WaylandShell, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithXWayland" : "WithoutXWayland";
                         });

}  // namespace
}  // namespace ombrel_desktop
