#include "service/display/injector.hpp"

#include "platform/portal/session_type.hpp"
#include "service/display/portal_injector.hpp"
#include "service/display/wayland_injector.hpp"
#include "service/display/x_injector.hpp"

namespace ombrel::display {

uint8_t Injector::keycodeOf(uint32_t keysym) {
  auto s = stroke(keysym);
  return s ? s->keycode : 0;
}

KeymapStrokes readStrokes(xkb_keymap* keymap) {
  KeymapStrokes out;
  if (!keymap) return out;
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap) && code < 256;
       ++code) {
    if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) {
      if (code > 8) out.spare.push_back(static_cast<uint8_t>(code));
      continue;
    }
    for (xkb_level_index_t level = 0; level < 2 && level < xkb_keymap_num_levels_for_key(keymap, code, 0); ++level) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
      for (int i = 0; i < n; ++i) out.strokes.try_emplace(syms[i], Injector::Stroke{static_cast<uint8_t>(code), level == 1});
    }
  }
  return out;
}

std::u32string decodeUtf8(const std::string& text) {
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

uint32_t keysymOf(char32_t codePoint) {
  return codePoint == U'\n' ? XKB_KEY_Return : xkb_utf32_to_keysym(codePoint);
}

std::unique_ptr<Injector> makeDesktopInjector(const std::string& display, const std::function<bool()>& abandon) {
  if (!display.empty() || platform::sessionType() != platform::SessionType::wayland)
    return std::make_unique<XInjector>(display);
  try {
    return std::make_unique<WaylandInjector>();
  } catch (const std::runtime_error& wlroots) {
    // Not a wlroots compositor: the desktop's own portal, where it has one.
    if (auto why = PortalInjector::unavailable()) throw std::runtime_error(std::string(wlroots.what()) + "; " + *why);
    try {
      return std::make_unique<PortalInjector>(abandon);
    } catch (const std::runtime_error& portal) {
      throw InjectorRefused(std::string(wlroots.what()) + "; " + portal.what());
    }
  }
}

}  // namespace ombrel::display
