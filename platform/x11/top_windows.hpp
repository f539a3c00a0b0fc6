#pragma once
// The desktop's top-level windows as the window manager lists them (EWMH
// _NET_CLIENT_LIST_STACKING), front to back, with their process, title, kind
// and frame on the screen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_connection.hpp"

namespace ombrel::x11 {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool empty() const { return width <= 0 || height <= 0; }
  Rect intersect(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What is left of `area` once `cut` is taken away: at most four rectangles.
std::vector<Rect> subtract(const Rect& area, const Rect& cut);

// Stacking layers: normal windows are 0, docks, panels and always-on-top
// windows float above, and the desktop itself lies below.
inline constexpr int kNormalLayer = 0;
inline constexpr int kFloatingLayer = 3;
inline constexpr int kDesktopLayer = -1000;

struct TopWindow {
  xcb_window_t id = 0;
  int32_t pid = 0;  // _NET_WM_PID; 0 when the window does not say
  std::string title;
  std::string owner;  // the class part of WM_CLASS
  int layer = kNormalLayer;
  double alpha = 1.0;  // _NET_WM_WINDOW_OPACITY
  bool onScreen = false;  // mapped and viewable
  Rect bounds;  // with the window manager's frame, in root coordinates
  Rect content;  // the window itself, without the frame, in root coordinates
  friend bool operator==(const TopWindow&, const TopWindow&) = default;
};

// All managed top-level windows, front to back (on screen or not). Without a
// window manager the root's mapped children stand in, in stacking order.
std::vector<TopWindow> topWindows(Connection& x);

// One window by its id, on screen or not; none when the server no longer knows it.
std::optional<TopWindow> describeWindow(Connection& x, xcb_window_t id);

// The window that has the focus (_NET_ACTIVE_WINDOW), or 0.
xcb_window_t activeWindow(Connection& x);

// Asks the window manager to raise and focus the window (_NET_ACTIVE_WINDOW
// message, as a pager would).
void activate(Connection& x, xcb_window_t window);

}  // namespace ombrel::x11
