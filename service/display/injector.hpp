#pragma once
// Synthesized input on the desktop, whatever carries it: XTest on an X
// display, the compositor's virtual pointer and keyboard on Wayland. Key
// codes are XKB key codes (Linux input key codes + 8, as X numbers its keys),
// buttons are X's numbers. Not thread-safe: one owner thread.
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::display {

class Injector {
 public:
  // The key code and shift need of a keysym in the keymap (level 1 or 2 of group 1).
  struct Stroke {
    uint8_t keycode = 0;
    bool shift = false;
  };

  virtual ~Injector() = default;
  virtual int screenWidth() const = 0;
  virtual int screenHeight() const = 0;
  // A point of the screen, (0, 0) its top left corner.
  virtual void motion(int x, int y) = 0;
  // X buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
  virtual void button(uint8_t button, bool down) = 0;
  virtual void key(uint8_t keycode, bool down) = 0;
  // Types UTF-8 text as key strokes (line feeds as Return); characters the
  // keymap lacks are typed through spare key codes bound for them.
  virtual void type(const std::string& text) = 0;
  virtual std::optional<Stroke> stroke(uint32_t keysym) = 0;
  uint8_t keycodeOf(uint32_t keysym);  // 0 when absent
  virtual void flush() = 0;
  virtual bool broken() const = 0;
};

// The keysyms a keymap reaches at levels 1 and 2 of its first group, and
// its key codes (below 256) without symbols.
struct KeymapStrokes {
  std::map<uint32_t, Injector::Stroke> strokes;
  std::vector<uint8_t> spare;
};
KeymapStrokes readStrokes(xkb_keymap* keymap);

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::u32string decodeUtf8(const std::string& text);
// The keysym that types a code point (Return for a line feed); NoSymbol when none.
uint32_t keysymOf(char32_t codePoint);

// The injector of the desktop session: in a Wayland session the compositor's
// virtual devices (wlroots), else the desktop's RemoteDesktop portal where it
// offers a keyboard and pointer (GNOME, Plasma; the person may be asked, until
// `abandon` holds); else XTest on the X display `display` (empty: $DISPLAY).
// Throws std::runtime_error saying why there is none; InjectorRefused when
// the desktop's portal was asked and gave none (asking again would ask the
// person again).
struct InjectorRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::unique_ptr<Injector> makeDesktopInjector(const std::string& display, const std::function<bool()>& abandon = {});

}  // namespace ombrel::display
