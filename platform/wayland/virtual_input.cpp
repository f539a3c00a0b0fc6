#include "platform/wayland/virtual_input.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/wayland/virtual-keyboard-unstable-v1-client-protocol.h"
#include "platform/wayland/wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace ombrel::wayland {

namespace {
// What one notch of a mouse wheel scrolls, in the compositor's axis units.
constexpr double kNotch = 15.0;

zwlr_virtual_pointer_v1* pointerOf(void* p) { return static_cast<zwlr_virtual_pointer_v1*>(p); }
zwp_virtual_keyboard_v1* keyboardOf(void* k) { return static_cast<zwp_virtual_keyboard_v1*>(k); }
}  // namespace

bool VirtualInput::offered(const Connection& connection) {
  return connection.has(zwlr_virtual_pointer_manager_v1_interface.name) &&
         connection.has(zwp_virtual_keyboard_manager_v1_interface.name);
}

VirtualInput::VirtualInput(Connection& connection, const std::string& layout) : connection_(connection) {
  if (!offered(connection)) throw Error("the compositor offers no virtual pointer and keyboard");
  if (!connection.seat()) throw Error("the compositor has no seat");
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) throw Error("xkbcommon cannot start");
  xkb_rule_names names{};
  names.layout = layout.empty() ? nullptr : layout.c_str();
  keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap_) {
    xkb_context_unref(context_);
    throw Error("no XKB keymap for the layout \"" + layout + "\"");
  }
  state_ = xkb_state_new(keymap_);
  pointerManager_ = connection.bind(&zwlr_virtual_pointer_manager_v1_interface, 1);
  keyboardManager_ = connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1);
  pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(
      static_cast<zwlr_virtual_pointer_manager_v1*>(pointerManager_), connection.seat());
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
      static_cast<zwp_virtual_keyboard_manager_v1*>(keyboardManager_), connection.seat());
  sendKeymap();
  // A compositor that refuses the devices says so now, not at the first key.
  connection.roundtrip();
}

VirtualInput::~VirtualInput() {
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboardOf(keyboard_));
  if (pointer_) zwlr_virtual_pointer_v1_destroy(pointerOf(pointer_));
  if (keyboardManager_) wl_proxy_destroy(static_cast<wl_proxy*>(keyboardManager_));
  if (pointerManager_) wl_proxy_destroy(static_cast<wl_proxy*>(pointerManager_));
  if (!connection_.broken()) wl_display_flush(connection_.display());
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

uint32_t VirtualInput::now() const {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void VirtualInput::sendKeymap() {
  char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) throw Error("the keymap cannot be written out");
  std::size_t size = std::strlen(text) + 1;
  int fd = memfd_create("ombrel-keymap", MFD_CLOEXEC);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < size;) {
    ssize_t n = ::write(fd, text + done, size - done);
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  std::free(text);
  if (!written) {
    if (fd >= 0) ::close(fd);
    throw Error("the keymap cannot be handed to the compositor");
  }
  zwp_virtual_keyboard_v1_keymap(keyboardOf(keyboard_), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<uint32_t>(size));
  ::close(fd);
}

void VirtualInput::setKeymap(xkb_keymap* keymap) {
  xkb_keymap_ref(keymap);
  xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  xkb_state* fresh = xkb_state_new(keymap_);
  // Locks (Caps Lock, Num Lock) carry over to the new keymap.
  xkb_state_update_mask(fresh, 0, 0, locked_, 0, 0, group_);
  xkb_state_unref(state_);
  state_ = fresh;
  sendKeymap();
  zwp_virtual_keyboard_v1_modifiers(keyboardOf(keyboard_), depressed_ = 0, latched_ = 0, locked_, group_);
}

void VirtualInput::motion(double x, double y) {
  Box box = connection_.layout();
  if (box.empty()) return;
  auto along = [](double v, int origin, int extent) {
    return static_cast<uint32_t>(std::clamp(std::lround(v - origin), 0L, static_cast<long>(extent - 1)));
  };
  zwlr_virtual_pointer_v1_motion_absolute(pointerOf(pointer_), now(), along(x, box.x, box.width),
                                          along(y, box.y, box.height), static_cast<uint32_t>(box.width),
                                          static_cast<uint32_t>(box.height));
  zwlr_virtual_pointer_v1_frame(pointerOf(pointer_));
}

void VirtualInput::button(uint32_t code, bool down) {
  zwlr_virtual_pointer_v1_button(pointerOf(pointer_), now(), code,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointerOf(pointer_));
}

void VirtualInput::wheel(bool horizontal, int steps) {
  if (steps == 0) return;
  uint32_t axis = horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
  zwlr_virtual_pointer_v1_axis_source(pointerOf(pointer_), WL_POINTER_AXIS_SOURCE_WHEEL);
  zwlr_virtual_pointer_v1_axis_discrete(pointerOf(pointer_), now(), axis, wl_fixed_from_double(kNotch * steps), steps);
  zwlr_virtual_pointer_v1_frame(pointerOf(pointer_));
}

void VirtualInput::key(uint32_t xkbKeycode, bool down) {
  if (xkbKeycode < 8) return;
  zwp_virtual_keyboard_v1_key(keyboardOf(keyboard_), now(), xkbKeycode - 8,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  xkb_state_update_key(state_, xkbKeycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  uint32_t depressed = xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED);
  uint32_t latched = xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED);
  uint32_t locked = xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED);
  uint32_t group = xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE);
  if (depressed == depressed_ && latched == latched_ && locked == locked_ && group == group_) return;
  depressed_ = depressed;
  latched_ = latched;
  locked_ = locked;
  group_ = group;
  zwp_virtual_keyboard_v1_modifiers(keyboardOf(keyboard_), depressed, latched, locked, group);
}

bool VirtualInput::capsLocked() const {
  return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
}

}  // namespace ombrel::wayland
