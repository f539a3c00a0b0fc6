#pragma once
// Turns a top-level window into a click-through overlay: it covers the first
// screen, floats above every other window on every desktop, and takes no
// pointer input (an empty input shape), so clicks and keys reach the windows
// underneath.
#include <optional>
#include <string>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::x11 {

// The first screen: the primary monitor, else the first one RandR lists,
// else the whole root window.
Rect firstScreen(Connection& connection);

// Makes `window` the overlay and shows it in front. Empty on success, else
// why it could not be done.
std::string presentOverlay(Connection& connection, xcb_window_t window);

// The window's input shape rectangles (for checks); none when the server has
// no SHAPE extension.
std::optional<std::vector<Rect>> inputShape(Connection& connection, xcb_window_t window);

}  // namespace ombrel::x11
