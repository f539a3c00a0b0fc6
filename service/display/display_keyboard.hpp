#pragma once
// The headset's physical-keyboard events (HID usages with down, up and
// auto-repeat) as key presses of the X display: tracks held keys so each up
// releases the key its down pressed and everything can be released at once;
// Caps Lock either toggles the display's own lock (whole-display input) or is
// a state of this keyboard (input to one shared window).
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ombrel::display {

class DisplayKeyboard {
 public:
  // Presses or releases an X key code; `repeat` marks an auto-repeated press.
  using Post = std::function<void(uint8_t keycode, bool down, bool repeat)>;
  // Remapping entries (page << 32 | usage) from -> to, read at every new press.
  using Remapping = std::vector<std::pair<uint64_t, uint64_t>>;

  DisplayKeyboard(Post post, bool localCapsLock, std::function<Remapping()> mapping = {});

  void key(uint32_t usage, bool down, bool repeat);
  // Releases every held key: ordinary keys first, then the modifiers.
  void releaseAll();
  bool capsLockOn() const { return capsLockOn_; }
  // The usages held, as pressed and as sent.
  const std::vector<std::pair<uint32_t, uint32_t>>& held() const { return held_; }

  // The usage a remapping turns `usage` into; none when it leaves the keyboard page.
  static std::optional<uint32_t> mapped(uint32_t usage, const Remapping& remapping);

 private:
  void send(uint32_t usage, bool down, bool repeat);
  Post post_;
  bool localCapsLock_;
  std::function<Remapping()> mapping_;
  bool capsLockOn_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> held_;
};

}  // namespace ombrel::display
