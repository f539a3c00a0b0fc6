#include "service/display/wayland_injector.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"

namespace ombrel::display {

namespace {

// The keymap's text with `bindings` (keysym -> key code) added to its symbols.
std::string withBindings(xkb_keymap* keymap, const std::map<uint32_t, uint8_t>& bindings) {
  char* raw = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!raw) return {};
  std::string text(raw);
  std::free(raw);
  auto symbols = text.find("xkb_symbols");
  auto end = symbols == std::string::npos ? symbols : text.find("\n};", symbols);
  if (end == std::string::npos) return {};
  std::string lines;
  for (const auto& [keysym, code] : bindings) {
    const char* name = xkb_keymap_key_get_name(keymap, code);
    char symbol[64];
    if (!name || xkb_keysym_get_name(keysym, symbol, sizeof symbol) <= 0) continue;
    lines += std::string("\n\tkey <") + name + "> { [ " + symbol + " ] };";
  }
  text.insert(end, lines);
  return text;
}

}  // namespace

WaylandInjector::WaylandInjector(const std::string& name) : connection_(std::make_unique<wayland::Connection>(name)) {
  if (!wayland::VirtualInput::offered(*connection_))
    throw wayland::Error("the compositor offers no virtual pointer and keyboard (wlroots protocols)");
  input_ = std::make_unique<wayland::VirtualInput>(*connection_);
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) throw wayland::Error("xkbcommon cannot start");
  base_ = xkb_keymap_ref(input_->keymap());
  keys_ = readStrokes(base_);
  // Spare key codes must have a name to be bound in a keymap's text.
  std::erase_if(keys_.spare, [&](uint8_t code) { return !xkb_keymap_key_get_name(base_, code); });
}

WaylandInjector::~WaylandInjector() {
  input_.reset();
  if (base_) xkb_keymap_unref(base_);
  if (context_) xkb_context_unref(context_);
}

int WaylandInjector::screenWidth() const { return connection_->layout().width; }
int WaylandInjector::screenHeight() const { return connection_->layout().height; }

void WaylandInjector::motion(int x, int y) {
  wayland::Box box = connection_->layout();
  input_->motion(box.x + x, box.y + y);
}

void WaylandInjector::button(uint8_t button, bool down) {
  switch (button) {
    case 1: return input_->button(wayland::VirtualInput::kButtonLeft, down);
    case 2: return input_->button(wayland::VirtualInput::kButtonMiddle, down);
    case 3: return input_->button(wayland::VirtualInput::kButtonRight, down);
    // Wheel buttons are one notch each, on their press.
    case 4: if (down) input_->wheel(false, -1); return;
    case 5: if (down) input_->wheel(false, 1); return;
    case 6: if (down) input_->wheel(true, -1); return;
    case 7: if (down) input_->wheel(true, 1); return;
    default: return;
  }
}

void WaylandInjector::key(uint8_t keycode, bool down) { input_->key(keycode, down); }

std::optional<Injector::Stroke> WaylandInjector::stroke(uint32_t keysym) {
  auto it = keys_.strokes.find(keysym);
  if (it == keys_.strokes.end()) return std::nullopt;
  return it->second;
}

void WaylandInjector::bindMissing(const std::vector<uint32_t>& keysyms) {
  std::vector<uint32_t> missing;
  for (uint32_t keysym : keysyms)
    if (!keys_.strokes.count(keysym) && std::find(missing.begin(), missing.end(), keysym) == missing.end())
      missing.push_back(keysym);
  if (missing.empty()) return;
  if (bound_.size() + missing.size() > keys_.spare.size()) bound_.clear();  // start again from the plain keymap
  if (missing.size() > keys_.spare.size()) {
    log("display: a text needs more characters outside the keyboard's layout than there are spare keys; some are left out");
    missing.resize(keys_.spare.size());
  }
  std::vector<uint8_t> free;
  for (uint8_t code : keys_.spare) {
    bool used = false;
    for (const auto& [keysym, c] : bound_) used |= c == code;
    if (!used) free.push_back(code);
  }
  for (std::size_t i = 0; i < missing.size() && i < free.size(); ++i) bound_[missing[i]] = free[i];
  std::string text = withBindings(base_, bound_);
  xkb_keymap* keymap = text.empty() ? nullptr
                                    : xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    log("display: characters outside the keyboard's layout cannot be bound to spare keys");
    bound_.clear();
    return;
  }
  input_->setKeymap(keymap);
  auto spare = std::move(keys_.spare);
  keys_ = readStrokes(keymap);
  keys_.spare = std::move(spare);
  xkb_keymap_unref(keymap);
}

void WaylandInjector::press(const Stroke& s) {
  uint8_t shift = s.shift ? keycodeOf(XKB_KEY_Shift_L) : 0;
  if (shift) input_->key(shift, true);
  input_->key(s.keycode, true);
  input_->key(s.keycode, false);
  if (shift) input_->key(shift, false);
}

void WaylandInjector::type(const std::string& text) {
  std::vector<uint32_t> keysyms;
  for (char32_t cp : decodeUtf8(text))
    if (uint32_t keysym = keysymOf(cp); keysym != XKB_KEY_NoSymbol) keysyms.push_back(keysym);
  bindMissing(keysyms);
  for (uint32_t keysym : keysyms)
    if (auto s = stroke(keysym)) press(*s);
  flush();
}

void WaylandInjector::flush() { connection_->pump(); }

bool WaylandInjector::broken() const { return connection_->broken(); }

}  // namespace ombrel::display
