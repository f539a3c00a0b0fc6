#include "service/display/x_injector.hpp"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <thread>

namespace ombrel::display {

namespace {
constexpr uint32_t kShiftL = 0xFFE1;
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
  KeymapStrokes read = readStrokes(keymap_);
  strokes_ = std::move(read.strokes);
  if (!spare_ && !read.spare.empty()) spare_ = read.spare.front();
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
  for (char32_t cp : decodeUtf8(text)) {
    uint32_t keysym = keysymOf(cp);
    if (keysym == XKB_KEY_NoSymbol) continue;
    typeKeysym(keysym);
  }
  x_->flush();
}

}  // namespace ombrel::display
