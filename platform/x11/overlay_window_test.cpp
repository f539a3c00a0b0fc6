// The click-through overlay and the global shortcuts under a private X server
// with openbox.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <cstring>

#include "platform/x11/global_shortcuts.hpp"
#include "platform/x11/overlay_window.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::x11 {
namespace {

xcb_window_t makeWindow(Connection& x, const std::string& title, int16_t at, uint32_t events) {
  xcb_window_t id = xcb_generate_id(x.get());
  uint32_t values[] = {x.screen()->white_pixel, events};
  xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, id, x.root(), at, at, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(title.size()),
                      title.data());
  xcb_map_window(x.get(), id);
  x.flush();
  return id;
}

// Once the window manager manages the window. A window mapped while openbox
// is still starting may be missed: it is mapped again then.
bool managed(Connection& x, xcb_window_t window) {
  auto listed = [&] {
    auto clients = x.cardinals(x.root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    return std::find(clients.begin(), clients.end(), window) != clients.end();
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (testing::eventually(listed, std::chrono::seconds(2))) return true;
    xcb_unmap_window(x.get(), window);
    xcb_map_window(x.get(), window);
    x.flush();
  }
  return false;
}

Rect rootGeometry(Connection& x, xcb_window_t window) {
  auto geometry = own(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
  auto at = own(xcb_translate_coordinates_reply(x.get(), xcb_translate_coordinates(x.get(), window, x.root(), 0, 0), nullptr));
  if (!geometry || !at) return {};
  return {at->dst_x, at->dst_y, geometry->width, geometry->height};
}

TEST(OverlayWindow, CoversTheFirstScreenAboveOtherWindowsAndLetsClicksThrough) {
  testing::XDisplay display({.width = 800, .height = 600});
  Connection x(display.name());
  xcb_window_t under = makeWindow(x, "under", 0, XCB_EVENT_MASK_BUTTON_PRESS);
  ASSERT_TRUE(managed(x, under));
  xcb_window_t overlay = makeWindow(x, "overlay", 100, XCB_EVENT_MASK_BUTTON_PRESS);
  ASSERT_TRUE(managed(x, overlay));

  EXPECT_EQ(firstScreen(x), (Rect{0, 0, 800, 600}));
  ASSERT_EQ(presentOverlay(x, overlay), "");
  ASSERT_TRUE(testing::eventually([&] { return rootGeometry(x, overlay) == Rect{0, 0, 800, 600}; }))
      << rootGeometry(x, overlay).x << "," << rootGeometry(x, overlay).y << " " << rootGeometry(x, overlay).width;
  auto shape = inputShape(x, overlay);
  ASSERT_TRUE(shape);
  EXPECT_TRUE(shape->empty());
  // The window manager sets the states once it has handled the request.
  auto hasState = [&](const char* name) {
    auto states = x.cardinals(overlay, "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::find(states.begin(), states.end(), x.atom(name)) != states.end();
  };
  EXPECT_TRUE(testing::eventually([&] { return hasState("_NET_WM_STATE_ABOVE"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(testing::eventually([&] { return hasState("_NET_WM_STATE_SKIP_TASKBAR"); }, std::chrono::seconds(30)));

  // A click where both windows lie reaches the one underneath.
  Rect below = rootGeometry(x, under);
  display.run({"xdotool", "mousemove", "--sync", std::to_string(below.x + below.width / 2),
               std::to_string(below.y + below.height / 2), "click", "1"});
  xcb_window_t clicked = XCB_NONE;
  ASSERT_TRUE(testing::eventually([&] {
    while (auto* raw = xcb_poll_for_event(x.get())) {
      auto event = own(raw);
      if ((event->response_type & 0x7F) == XCB_BUTTON_PRESS)
        clicked = reinterpret_cast<xcb_button_press_event_t*>(event.get())->event;
    }
    return clicked != XCB_NONE;
  }));
  EXPECT_EQ(clicked, under);
}

TEST(GlobalShortcuts, PressesReachTheHandlerWhateverHasTheFocusAndAGrabIsExclusive) {
  testing::XDisplay display;
  display.xterm("focus", "sleep 600");
  GlobalShortcuts shortcuts(display.name());
  std::atomic<int> presses{0};
  auto id = shortcuts.add(kShortcutShift | kShortcutControl, XK_g, [&] { ++presses; });
  ASSERT_TRUE(std::holds_alternative<uint32_t>(id)) << std::get<std::string>(id);

  display.run({"xdotool", "key", "g", "shift+g", "ctrl+g", "ctrl+shift+g"});
  ASSERT_TRUE(testing::eventually([&] { return presses == 1; }));
  // Caps Lock on: still the same shortcut.
  display.run({"xdotool", "key", "Caps_Lock", "ctrl+shift+g", "Caps_Lock"});
  ASSERT_TRUE(testing::eventually([&] { return presses == 2; }));

  // Another program cannot have it while it is held, and can once it is released.
  GlobalShortcuts other(display.name());
  auto refused = other.add(kShortcutShift | kShortcutControl, XK_G, [] {});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "another program already uses it");
  shortcuts.remove(std::get<uint32_t>(id));
  EXPECT_TRUE(std::holds_alternative<uint32_t>(other.add(kShortcutShift | kShortcutControl, XK_G, [] {})));

  auto missing = shortcuts.add(0, 0x1234567, [] {});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "this keyboard has no such key");
}

}  // namespace
}  // namespace ombrel::x11
