#pragma once
// Which windows are on screen, which one lies under a point, and bringing a
// clicked window forward when a synthesized click left it behind the active
// application. The desktop app's own cast window (known by its process) is
// never listed or targeted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::display::focus {

struct Target {
  int32_t pid = 0;
  uint32_t window = 0;
  x11::Rect bounds;
  bool desktop = false;  // the desktop itself: nothing to raise
  friend bool operator==(const Target&, const Target&) = default;
};

// The on-screen windows, front to back, without the desktop app's cast window.
std::vector<x11::TopWindow> windows(x11::Connection& x);
// The window that decides a point: the first visible window containing it.
std::optional<Target> target(double px, double py, const std::vector<x11::TopWindow>& windows, bool includeFloating);
// The process of the active window, if any.
std::optional<int32_t> frontmost(x11::Connection& x);

// After a short grace, brings the target forward when the application that
// was frontmost when the click began still is and the target is not. Returns
// at once; the work runs on the focus thread, one request after another.
inline constexpr double kGraceSeconds = 0.150;
void ensureForward(const Target& target, std::optional<int32_t> front, const std::string& display = {});

}  // namespace ombrel::display::focus
