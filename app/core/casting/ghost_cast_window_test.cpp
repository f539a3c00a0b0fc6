// Ghost Cast in the app's own GTK shell on a private X server: the casting
// page in a WebKitGTK window that covers the screen, takes no clicks and
// floats above the rest, ended by its global shortcut.
#include <gtest/gtest.h>

#include <glib.h>

#include <future>
#include <mutex>

#include "app/core/ipc/events.hpp"
#include "app/core/casting/ghost_cast.hpp"
#include "app/core/shell/gtk_shell.hpp"
#include "app/core/shell/shell_loop_test_support.hpp"
#include "platform/x11/overlay_window.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop::macos {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::XDisplay;

class GhostCastWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XDisplay::which("Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
    display_ = std::make_unique<XDisplay>(XDisplay::Options{.width = 1024, .height = 768, .windowManager = true});
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("HOME", scratch_.path().c_str(), 1);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(helpers_, ipc::appCommands());
    std::string why;
    gui_ = GtkShell::create(shell_, *dispatcher_, helpers_, why);
    ASSERT_TRUE(gui_) << why;
    set_window_host(gui_);
    subscription_ = ipc::events().subscribe("main", [this](const std::string& name, const ipc::Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
  }
  void TearDown() override {
    ipc::events().unsubscribe(subscription_);
    set_window_host(nullptr);
    gui_.reset();
    ::unsetenv("DISPLAY");
  }

  bool runUntil(std::function<bool()> done) { return testing::runShellUntil(shell_, std::move(done)); }

  // A command answered off the main thread while the loop runs.
  ipc::Answer call(const std::string& command, ipc::Json arguments, const std::string& window = "main") {
    auto answer = std::make_shared<std::promise<ipc::Answer>>();
    auto future = answer->get_future();
    dispatcher_->dispatch({.command = command, .arguments = std::move(arguments), .window = window, .raw = {}, .headers = {}},
                          [answer](ipc::Answer a) { answer->set_value(std::move(a)); });
    if (!runUntil([&] { return future.wait_for(0s) == std::future_status::ready; })) return ipc::Answer::failure("no answer");
    return future.get();
  }

  // Whether the main window heard the event (members in any order).
  bool heard(const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    for (const auto& [n, p] : events_)
      if (n == name && nlohmann::json::parse(p.dump()) == payload) return true;
    return false;
  }

  ombrel::testing::ScratchDir scratch_;
  std::unique_ptr<XDisplay> display_;
  Shell shell_;
  Helpers helpers_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<GtkShell> gui_;
  uint64_t subscription_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, ipc::Json>> events_;
};

TEST_F(GhostCastWindow, TheCastingPageCoversTheScreenLetsClicksThroughAndItsShortcutEndsIt) {
  auto opened = call("ghost_cast_open", {{"shortcut", "Control+Alt+KeyJ"}, {"showOutline", true}, {"recordingAspect", nullptr}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_TRUE(heard("ghost-cast", {{"on", true}, {"shortcut", "Control+Alt+KeyJ"}}));
  ASSERT_TRUE(gui_->exists("viewer"));
  EXPECT_EQ(gui_->page_path("viewer"), "/casting/index.html");

  ombrel::x11::Connection x(display_->name());
  std::string error;
  auto xid = gui_->x_window("viewer", error);
  ASSERT_TRUE(xid) << error;
  EXPECT_EQ(x.title(xid.value()), "Ombrel Ghost Cast");
  auto shape = ombrel::x11::inputShape(x, xcb_window_t(*xid));
  ASSERT_TRUE(shape);
  EXPECT_TRUE(shape->empty());
  // It covers the screen (the window manager may take a moment to place it).
  ASSERT_TRUE(runUntil([&] {
    auto geometry = ombrel::x11::own(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), xcb_window_t(*xid)), nullptr));
    return geometry && geometry->width == 1024 && geometry->height == 768;
  }));
  EXPECT_TRUE(runUntil([&] {
    auto states = x.cardinals(xcb_window_t(*xid), "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_ABOVE")) != states.end();
  }));

  // A second Ghost Cast or a casting window is refused while it runs.
  EXPECT_EQ(call("ghost_cast_open", {{"shortcut", ""}, {"showOutline", true}, {"recordingAspect", nullptr}}).value,
            "Dock the casting window before starting a Ghost Cast.");
  EXPECT_EQ(call("viewer_open", {{"paused", false}}).value, "End the Ghost Cast before opening a separate casting window.");

  display_->run({"xdotool", "key", "ctrl+alt+j"});
  ASSERT_TRUE(runUntil([&] { return !gui_->exists("viewer"); }));
  ASSERT_TRUE(runUntil([&] { return heard("viewer-closed", {{"docked", false}, {"paused", true}, {"ghost", true}}); }));
  std::lock_guard lock(helpers_.viewer->mutex);
  EXPECT_FALSE(helpers_.viewer->shortcut);
  EXPECT_FALSE(helpers_.viewer->viewer_window);
}

TEST_F(GhostCastWindow, TheCastingWindowPopsOutOnceAndDocksBack) {
  EXPECT_EQ(call("viewer_dock", {{"paused", false}}).value, "The casting window is already docked.");
  EXPECT_EQ(call("viewer_open", {{"paused", true}}, "viewer").value, "Open Casting from the main window.");
  // A window in the way, as the main window is, sends openbox's own
  // placement to a corner.
  display_->xterm("in the way", "exec sleep 600", {"-geometry", "100x40+150+100"});
  ASSERT_TRUE(call("viewer_open", {{"paused", false}}).ok);
  ASSERT_TRUE(gui_->exists("viewer"));
  ombrel::x11::Connection x(display_->name());
  std::string error;
  auto xid = gui_->x_window("viewer", error);
  ASSERT_TRUE(xid) << error;
  EXPECT_EQ(x.title(xid.value()), "Ombrel Casting");
  // It opens whole on the screen, frame and all, in its middle (a window
  // manager left to itself may put it partly below the screen's edge).
  ASSERT_TRUE(runUntil([&] {
    auto extents = x.cardinals(xcb_window_t(*xid), "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    auto at = ombrel::x11::own(xcb_translate_coordinates_reply(
        x.get(), xcb_translate_coordinates(x.get(), xcb_window_t(*xid), x.root(), 0, 0), nullptr));
    auto size = ombrel::x11::own(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), xcb_window_t(*xid)), nullptr));
    if (extents.size() != 4 || !at || !size || size->width != 800) return false;
    int left = at->dst_x - int(extents[0]), right = at->dst_x + size->width + int(extents[1]);
    int top = at->dst_y - int(extents[2]), bottom = at->dst_y + size->height + int(extents[3]);
    return left >= 0 && top >= 0 && right <= 1024 && bottom <= 768 && std::abs((left + right) / 2 - 512) <= 20 &&
           std::abs((top + bottom) / 2 - 384) <= 20;
  })) << "the casting window is not whole and centred on the screen";
  {
    std::lock_guard lock(helpers_.viewer->mutex);
    EXPECT_TRUE(helpers_.viewer->viewer_window);
  }
  // A second open brings the same window forward.
  ASSERT_TRUE(call("viewer_open", {{"paused", false}}).ok);
  EXPECT_EQ(gui_->x_window("viewer", error), xid);
  // Starting a Ghost Cast needs the casting window docked first.
  EXPECT_EQ(call("ghost_cast_open", {{"shortcut", ""}, {"showOutline", true}, {"recordingAspect", nullptr}}).value,
            "Dock the casting window before starting a Ghost Cast.");

  ASSERT_TRUE(call("viewer_dock", {{"paused", false}}, "viewer").ok);
  ASSERT_TRUE(runUntil([&] { return !gui_->exists("viewer"); }));
  ASSERT_TRUE(runUntil([&] { return heard("viewer-closed", {{"docked", true}, {"paused", false}, {"ghost", false}}); }));
  {
    std::lock_guard lock(helpers_.viewer->mutex);
    EXPECT_FALSE(helpers_.viewer->viewer_window);
    EXPECT_FALSE(helpers_.viewer->docking_request);
  }

  // Closed by its own close button: not docked, and the docked viewer stays paused.
  ASSERT_TRUE(call("viewer_open", {{"paused", false}}).ok);
  ASSERT_EQ(gui_->close("viewer"), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return heard("viewer-closed", {{"docked", false}, {"paused", true}, {"ghost", false}}); }));
  EXPECT_FALSE(gui_->exists("viewer"));
}

}  // namespace
}  // namespace ombrel_desktop::macos
