/*
 * Turns wl_keyboard events into KeyPress values through xkbcommon. A keymap event only parks its
 * descriptor, and the next press() compiles it, the older keymap staying in place until the new
 * one has compiled. Modifier masks are stored even while there is no state, so that one built
 * later can start from them.
 */
#include "platform/wayland/keyboard_keys.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace ombrel::wayland {

KeyboardKeys::KeyboardKeys() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

KeyboardKeys::~KeyboardKeys() {
  if (pendingFd_ >= 0) ::close(pendingFd_);
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

// Only the newest keymap counts: one still pending is closed unread. A refused one leaves the
// compiled keymap in use.
void KeyboardKeys::keymap(uint32_t format, int32_t fd, uint32_t size) {
  if (pendingFd_ >= 0) ::close(pendingFd_);
  pendingFd_ = -1;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    ::close(fd);
    return;
  }
  pendingFd_ = fd;
  pendingSize_ = size;
}

void KeyboardKeys::modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
  mods_[0] = depressed;
  mods_[1] = latched;
  mods_[2] = locked;
  mods_[3] = group;
  if (state_) xkb_state_update_mask(state_, depressed, latched, locked, 0, 0, group);
}

bool KeyboardKeys::compile() {
  if (pendingFd_ < 0) return state_ != nullptr;
  int fd = pendingFd_;
  // Cleared before any step can fail, so a bad keymap costs one press and is not retried; the next
  // press uses the older state, if there is one.
  pendingFd_ = -1;
  if (!context_) {
    ::close(fd);
    return false;
  }
  // The compositor's keymap, read through a private mapping (version 7 and
  // later of wl_keyboard hand it out read-only).
  void* text = ::mmap(nullptr, pendingSize_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (text == MAP_FAILED) return false;
  // The text ends with a NUL inside the given size.
  xkb_keymap* fresh = xkb_keymap_new_from_string(context_, static_cast<const char*>(text), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(text, pendingSize_);
  if (!fresh) return false;
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = fresh;
  state_ = xkb_state_new(keymap_);
  // A new state starts with no modifiers, so the stored masks are replayed; otherwise a Shift
  // already held would be missed.
  if (state_) xkb_state_update_mask(state_, mods_[0], mods_[1], mods_[2], 0, 0, mods_[3]);
  return state_ != nullptr;
}

std::optional<KeyPress> KeyboardKeys::press(uint32_t key) {
  if (!compile()) return std::nullopt;
  // XKB codes lie 8 above the Linux ones: A is 30 there and 38 here.
  xkb_keycode_t code = key + 8;
  KeyPress press;
  const xkb_keysym_t* syms = nullptr;
  xkb_layout_index_t layout = xkb_state_key_get_layout(state_, code);
  if (layout != XKB_LAYOUT_INVALID && xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms) > 0)
    press.plainKeysym = syms[0];
  auto active = [&](const char* name) {
    // An unknown modifier name gives -1, which must not count as active.
    return xkb_state_mod_name_is_active(state_, name, XKB_STATE_MODS_EFFECTIVE) > 0;
  };
  press.control = active(XKB_MOD_NAME_CTRL);
  press.shift = active(XKB_MOD_NAME_SHIFT);
  for (xkb_mod_index_t i = 0, n = xkb_keymap_num_mods(keymap_); i < n; ++i) {
    std::string name = xkb_keymap_mod_get_name(keymap_, i);
    // The locks are states, not modifiers the user holds.
    if (name == XKB_MOD_NAME_CTRL || name == XKB_MOD_NAME_SHIFT || name == XKB_MOD_NAME_CAPS ||
        name == XKB_MOD_NAME_NUM || name == "NumLock" || name == "ScrollLock" ||
        // AltGr types characters of its own.
        name == "LevelThree" || name == "Mod5")
      continue;
    if (xkb_state_mod_index_is_active(state_, i, XKB_STATE_MODS_EFFECTIVE) > 0) press.otherModifier = true;
  }
  char text[64] = {};
  int n = xkb_state_key_get_utf8(state_, code, text, sizeof text);
  // The returned length excludes the NUL and may exceed the buffer: 63 bytes fit, and longer text
  // is dropped whole, not cut.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof text) press.text.assign(text, static_cast<std::size_t>(n));
  return press;
}

}  // namespace ombrel::wayland
