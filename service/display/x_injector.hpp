#pragma once
// Synthesized input on the X display through XTest, on a connection of its
// own: pointer motion, buttons, key presses by key code, and text typed
// through the server's current keymap (read with xkbcommon); characters the
// keymap lacks are typed through a spare key code bound for the moment.
// Not thread-safe: one owner thread.
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/x11/x11_connection.hpp"

namespace ombrel::display {

class XInjector {
 public:
  // Throws x11::Error when the display or the XTest extension is missing.
  explicit XInjector(const std::string& display = {});
  ~XInjector();

  int screenWidth() const;
  int screenHeight() const;
  void motion(int x, int y);
  // X buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
  void button(uint8_t button, bool down);
  void key(uint8_t keycode, bool down);
  // Types UTF-8 text as key strokes (line feeds as Return).
  void type(const std::string& text);
  // The key code and shift need of a keysym in the current keymap (level 1 or 2 of group 1).
  struct Stroke {
    uint8_t keycode = 0;
    bool shift = false;
  };
  std::optional<Stroke> stroke(uint32_t keysym);
  uint8_t keycodeOf(uint32_t keysym);  // 0 when absent
  void flush();
  bool broken() const { return x_->broken(); }

 private:
  void loadKeymap();
  void typeKeysym(uint32_t keysym);
  std::unique_ptr<x11::Connection> x_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::map<uint32_t, Stroke> strokes_;
  uint8_t spare_ = 0;  // a key code without symbols, for characters the keymap lacks
};

}  // namespace ombrel::display
