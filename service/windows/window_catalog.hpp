#pragma once
// Which windows exist: the ones a user may pick for sharing (front to back)
// and the current facts about given windows, read afresh from the window
// manager's lists (EWMH) on every call. Thread-safe: calls share one X
// connection under a lock and reconnect when it broke.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/x11/top_windows.hpp"

namespace ombrel::windows {

class WindowCatalog {
 public:
  struct Info {
    uint32_t id = 0;  // the X window
    int32_t pid = 0;  // _NET_WM_PID
    std::string app;  // the class part of WM_CLASS
    std::string title;
    x11::Rect bounds;  // the window's own area (no frame), in root coordinates
    bool onScreen = false;  // mapped and viewable
    friend bool operator==(const Info&, const Info&) = default;
  };

  // The display named `display` (empty: $DISPLAY).
  explicit WindowCatalog(std::string display = {});
  static WindowCatalog& shared();  // of $DISPLAY

  // Normal-layer, visible windows of other processes, at least 64 x 48, front to back.
  std::vector<Info> onScreen();
  // Those of `ids` that the server still knows, on screen or not, any kind.
  std::map<uint32_t, Info> windows(const std::vector<uint32_t>& ids);

  // What onScreen() keeps of a window list (front to back); `self` is this process.
  static std::vector<Info> shareable(const std::vector<x11::TopWindow>& windows, int32_t self);
  static Info info(const x11::TopWindow& window);

 private:
  x11::Connection* connection();  // under lock_; null when the display cannot be reached
  std::string display_;
  std::mutex lock_;
  std::unique_ptr<x11::Connection> x_;
};

}  // namespace ombrel::windows
