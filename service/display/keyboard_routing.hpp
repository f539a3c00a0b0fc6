#pragma once
// The decision core of keyboard capture: for every key event of the local
// keyboard, whether it goes to the headset as a key message, stays with the
// desktop, or is swallowed; the capture mode with its toggle shortcut
// (Control-Alt-Super-K) and the orderly hand-back when the headset stops
// asking. A plain value: the caller passes the monotonic time in seconds.
// Keys are X key codes (evdev numbering); the headset gets HID usages.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace ombrel::display {

namespace modifiers {
inline constexpr uint8_t shift = 0x01, ctrl = 0x02, alt = 0x04, cmd = 0x08, caps = 0x10;
inline constexpr uint8_t chord = 0x0F;  // the bits shortcuts compare
}  // namespace modifiers

struct Shortcut {
  uint16_t key = 0;  // X key code
  uint8_t modifiers = 0;
};

enum class KeyPhase { down, repeat, up };

struct KeyMessage {
  uint32_t usage = 0;
  bool down = false;
  bool repeat = false;
  uint8_t modifiers = 0;
  nlohmann::json body() const;
  friend bool operator==(const KeyMessage&, const KeyMessage&) = default;
};

struct KeyDecision {
  enum Kind { send, pass, swallow, ghostShortcut } kind = pass;
  KeyMessage message;  // for send
  friend bool operator==(const KeyDecision&, const KeyDecision&) = default;
};

struct KeyboardRouting {
  struct Mode {
    enum Kind { off, capturing, paused, returning, draining } kind = off;
    double idle = 0;  // draining
    double deadline = 0;  // returning, draining
    friend bool operator==(const Mode&, const Mode&) = default;
  };
  struct Tick {
    bool becameOff = false;
    bool keysDropped = false;
    friend bool operator==(const Tick&, const Tick&) = default;
  };

  static constexpr uint16_t kToggleKey = 45;  // K
  static constexpr double kHandBackSeconds = 2.0;
  static constexpr double kDrainIdleSeconds = 1.0;

  Mode mode;
  std::set<uint16_t> forwarded;
  std::set<uint16_t> swallowed;
  double lastPress = -std::numeric_limits<double>::infinity();

  KeyDecision key(uint16_t code, KeyPhase phase, uint8_t mods, double now, std::optional<Shortcut> ghost);
  Tick tick(double now);
  // The headset stopped renewing or went away; true when forwarded keys were dropped.
  bool lapse(double now);
  void clear() {
    forwarded.clear();
    swallowed.clear();
  }
};

}  // namespace ombrel::display
