#include "service/display/display_focus.hpp"

#include <chrono>
#include <memory>

#include "common/log.hpp"
#include "platform/runtime.hpp"
#include "service/display/ghost_cast.hpp"

namespace ombrel::display::focus {

std::vector<x11::TopWindow> windows(x11::Connection& x) {
  std::vector<x11::TopWindow> out;
  for (auto& w : x11::topWindows(x)) {
    if (!w.onScreen) continue;
    if (w.title == ghost::kTitle && ghost::isDesktopApp(w.pid)) continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<Target> target(double px, double py, const std::vector<x11::TopWindow>& list, bool includeFloating) {
  for (const auto& w : list) {
    if (w.alpha <= 0 || !w.bounds.contains(px, py)) continue;
    if (w.layer == x11::kNormalLayer) return Target{w.pid, w.id, w.bounds, false};
    if (w.layer == x11::kDesktopLayer) return Target{w.pid, w.id, w.bounds, true};
    if (includeFloating && w.layer > 0) return Target{w.pid, w.id, w.bounds, false};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int32_t> frontmost(x11::Connection& x) {
  xcb_window_t active = x11::activeWindow(x);
  if (!active) return std::nullopt;
  auto pid = x.cardinal(active, "_NET_WM_PID", XCB_ATOM_CARDINAL);
  if (!pid) return std::nullopt;
  return static_cast<int32_t>(*pid);
}

namespace {

std::string nameOf(int32_t pid, uint32_t window = 0) {
  if (pid <= 0) return "window " + std::to_string(window);  // one that names no process
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
  if (!f) return "pid " + std::to_string(pid);
  char buffer[64] = {};
  std::string name = std::fgets(buffer, sizeof buffer, f) ? buffer : "";
  std::fclose(f);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name.empty() ? "pid " + std::to_string(pid) : name;
}

platform::SerialQueue& queue() {
  static auto* q = new platform::SerialQueue(platform::makeQueue("ombrel.display.focus"));
  return *q;
}

}  // namespace

void ensureForward(const Target& target, std::optional<int32_t> front, const std::string& display) {
  if (target.desktop) return;
  platform::runAfter(kGraceSeconds, [target, front, display] {
    boost::asio::post(queue(), [target, front, display] {
      std::unique_ptr<x11::Connection> x;
      try {
        x = std::make_unique<x11::Connection>(display);
      } catch (const x11::Error&) {
        return;
      }
      auto now = frontmost(*x);
      if (now != front) return;  // the user switched meanwhile
      // It came forward by itself. A window that names no process (no
      // _NET_WM_PID) is known only by itself.
      if (target.pid > 0 ? now == target.pid : x11::activeWindow(*x) == target.window) return;
      bool shown = false;
      for (const auto& w : windows(*x)) shown = shown || w.id == target.window;
      if (!shown) return;
      x11::activate(*x, target.window);
      bool forward = false;
      for (int i = 0; i < 16 && !forward; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        forward = x11::activeWindow(*x) == target.window;
      }
      log("display: " + nameOf(target.pid, target.window) + " stayed behind " + (front ? nameOf(*front) : "?") + " after a click; " +
          (forward ? "brought it forward" : "could not bring it forward"));
    });
  });
}

}  // namespace ombrel::display::focus
