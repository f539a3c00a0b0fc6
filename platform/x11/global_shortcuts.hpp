#pragma once
// Keyboard shortcuts that work whichever window has the focus: each is a key
// grab on the root window (XGrabKey), held on a connection of its own whose
// thread runs the handler when the shortcut is pressed. Caps Lock and Num Lock
// do not matter to a shortcut.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/x11/x11_connection.hpp"

namespace ombrel::x11 {

// Modifier bits of a shortcut.
enum ShortcutModifier : uint8_t { kShortcutShift = 1, kShortcutControl = 2, kShortcutAlt = 4, kShortcutSuper = 8 };

class GlobalShortcuts {
 public:
  // Connects to `display` (empty: $DISPLAY). Throws Error without a display.
  explicit GlobalShortcuts(const std::string& display = {});
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the key with these modifiers; `pressed` runs on the shortcut thread
  // at each press (not at releases). Gives the shortcut's id, or why it cannot
  // be had (another program holds it, the keyboard has no such key).
  std::variant<uint32_t, std::string> add(uint8_t modifiers, uint32_t keysym, std::function<void()> pressed);
  // Releases the grab; unknown ids are ignored.
  void remove(uint32_t id);
  // True once the X connection is gone (the server ended).
  bool broken() const { return connection_.broken(); }

 private:
  struct Grab {
    std::vector<xcb_keycode_t> keycodes;
    uint16_t mask = 0;
    std::function<void()> pressed;
  };
  void run();
  std::vector<xcb_keycode_t> keycodesOf(uint32_t keysym);
  void release(const Grab& grab);

  Connection connection_;
  int wake_ = -1;
  std::mutex lock_;
  std::map<uint32_t, Grab> grabs_;
  uint32_t next_ = 1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace ombrel::x11
