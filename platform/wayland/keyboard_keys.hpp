#pragma once
// What the keys a window of ours receives mean: the keymap the compositor
// hands the client (wl_keyboard.keymap) and its modifier state
// (wl_keyboard.modifiers), kept in an xkbcommon state. The keymap is compiled
// at the first key after it came, so a window that never looks at its keys
// pays nothing for the keymaps the compositor keeps sending.
// Not thread-safe: the connection's owner thread.
#include <cstdint>
#include <optional>
#include <string>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace ombrel::wayland {

struct KeyPress {
  // The key's symbol without modifiers (level 1 of its group): "v" for
  // Control-V and for Shift-V alike.
  uint32_t plainKeysym = 0;
  // What the key types with the modifiers held (empty: nothing).
  std::string text;
  bool control = false;
  bool shift = false;
  // Alt, Super or another modifier besides Shift, Control and the locks.
  bool otherModifier = false;
};

class KeyboardKeys {
 public:
  KeyboardKeys();
  ~KeyboardKeys();
  KeyboardKeys(const KeyboardKeys&) = delete;
  KeyboardKeys& operator=(const KeyboardKeys&) = delete;

  // wl_keyboard.keymap: takes the descriptor (closed here).
  void keymap(uint32_t format, int32_t fd, uint32_t size);
  // wl_keyboard.modifiers.
  void modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
  // A key pressed (a Linux key code, as wl_keyboard.key gives it); none
  // without a usable keymap.
  std::optional<KeyPress> press(uint32_t key);

 private:
  bool compile();

  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  int pendingFd_ = -1;  // a keymap not compiled yet
  uint32_t pendingSize_ = 0;
  uint32_t mods_[4] = {0, 0, 0, 0};  // the latest modifiers event
};

}  // namespace ombrel::wayland
