#pragma once
// A pointer and a keyboard of our own on the compositor's seat, through the
// wlroots virtual pointer and the virtual keyboard protocols: absolute motion
// over the output layout, buttons and wheel steps, and keys of an XKB keymap
// this client uploads (modifier and lock state follow from the keys pressed,
// kept in an xkbcommon state of this keyboard alone). Not thread-safe: the
// connection's owner thread.
#include <cstdint>
#include <string>

#include "platform/wayland/wayland_connection.hpp"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace ombrel::wayland {

class VirtualInput {
 public:
  // Linux input button codes.
  static constexpr uint32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;

  // Whether the compositor offers both virtual devices.
  static bool offered(const Connection& connection);
  // Creates both devices on the connection's seat with the keymap of the
  // given layout names (RMLVO; empty: xkbcommon's defaults, "us"). Throws
  // Error when the compositor offers no virtual devices or has no seat.
  explicit VirtualInput(Connection& connection, const std::string& layout = {});
  ~VirtualInput();
  VirtualInput(const VirtualInput&) = delete;
  VirtualInput& operator=(const VirtualInput&) = delete;

  // The pointer at (x, y) of the layout box; outside it is clamped.
  void motion(double x, double y);
  void button(uint32_t code, bool down);
  // Wheel steps (negative: up or left), as a wheel turned by that many notches.
  void wheel(bool horizontal, int steps);

  // The keymap keys are pressed on (XKB key codes: Linux key codes + 8).
  xkb_keymap* keymap() const { return keymap_; }
  // Replaces the keymap (the compositor hands it to clients before the next key).
  void setKeymap(xkb_keymap* keymap);
  // A key of the keymap, by its XKB key code.
  void key(uint32_t xkbKeycode, bool down);
  // Whether Caps Lock is locked on this keyboard.
  bool capsLocked() const;

 private:
  void sendKeymap();
  uint32_t now() const;

  Connection& connection_;
  void* pointerManager_ = nullptr;
  void* keyboardManager_ = nullptr;
  void* pointer_ = nullptr;
  void* keyboard_ = nullptr;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  uint32_t depressed_ = 0, latched_ = 0, locked_ = 0, group_ = 0;
};

}  // namespace ombrel::wayland
