#include "service/display/x_injector.hpp"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <thread>

namespace ombrel::display {

namespace {
constexpr uint32_t kShiftL = 0xFFE1, kReturn = 0xFF0D;

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::u32string decode(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    i += ok ? extra + 1 : 1;
  }
  return out;
}
}  // namespace

XInjector::XInjector(const std::string& display) : x_(std::make_unique<x11::Connection>(display)) {
  auto* c = x_->get();
  if (!x_->hasExtension(&xcb_test_id)) throw x11::Error("the X server has no XTest extension");
  x11::own(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    throw x11::Error("the X server has no XKB extension");
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  loadKeymap();
}

XInjector::~XInjector() {
  if (spare_ && !x_->broken()) {
    uint32_t none[2] = {0, 0};
    xcb_change_keyboard_mapping(x_->get(), 1, spare_, 2, none);
    x_->flush();
  }
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

void XInjector::loadKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  strokes_.clear();
  auto* c = x_->get();
  int32_t device = xkb_x11_get_core_keyboard_device_id(c);
  keymap_ = device >= 0 ? xkb_x11_keymap_new_from_device(context_, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!keymap_) return;
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_) && code < 256;
       ++code) {
    if (xkb_keymap_num_layouts_for_key(keymap_, code) == 0) {
      if (!spare_ && code > 8) spare_ = static_cast<uint8_t>(code);
      continue;
    }
    for (xkb_level_index_t level = 0; level < 2 && level < xkb_keymap_num_levels_for_key(keymap_, code, 0); ++level) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms);
      for (int i = 0; i < n; ++i) strokes_.try_emplace(syms[i], Stroke{static_cast<uint8_t>(code), level == 1});
    }
  }
}

int XInjector::screenWidth() const { return x_->screen()->width_in_pixels; }
int XInjector::screenHeight() const { return x_->screen()->height_in_pixels; }

void XInjector::motion(int x, int y) {
  xcb_test_fake_input(x_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->root(), static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
}

void XInjector::button(uint8_t button, bool down) {
  xcb_test_fake_input(x_->get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                      0);
}

void XInjector::key(uint8_t keycode, bool down) {
  xcb_test_fake_input(x_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XInjector::flush() { x_->flush(); }

std::optional<XInjector::Stroke> XInjector::stroke(uint32_t keysym) {
  auto it = strokes_.find(keysym);
  if (it == strokes_.end()) return std::nullopt;
  return it->second;
}

uint8_t XInjector::keycodeOf(uint32_t keysym) {
  auto s = stroke(keysym);
  return s ? s->keycode : 0;
}

void XInjector::typeKeysym(uint32_t keysym) {
  if (auto s = stroke(keysym)) {
    uint8_t shift = keycodeOf(kShiftL);
    if (s->shift && shift) key(shift, true);
    key(s->keycode, true);
    key(s->keycode, false);
    if (s->shift && shift) key(shift, false);
    return;
  }
  if (!spare_) return;
  // Bind the spare key to the symbol, press it, and let the server's clients
  // see the new mapping before the key (a round trip orders the two).
  uint32_t syms[2] = {keysym, keysym};
  xcb_change_keyboard_mapping(x_->get(), 1, spare_, 2, syms);
  x_->sync();
  key(spare_, true);
  key(spare_, false);
  x_->sync();
}

void XInjector::type(const std::string& text) {
  for (char32_t cp : decode(text)) {
    uint32_t keysym = cp == U'\n' ? kReturn : xkb_utf32_to_keysym(cp);
    if (keysym == XKB_KEY_NoSymbol) continue;
    typeKeysym(keysym);
  }
  x_->flush();
}

}  // namespace ombrel::display
