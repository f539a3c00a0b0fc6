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
#include "service/display/injector.hpp"

namespace ombrel::display {

class XInjector final : public Injector {
 public:
  // Throws x11::Error when the display or the XTest extension is missing.
  explicit XInjector(const std::string& display = {});
  ~XInjector() override;

  int screenWidth() const override;
  int screenHeight() const override;
  void motion(int x, int y) override;
  void button(uint8_t button, bool down) override;
  void key(uint8_t keycode, bool down) override;
  void type(const std::string& text) override;
  std::optional<Stroke> stroke(uint32_t keysym) override;
  void flush() override;
  bool broken() const override { return x_->broken(); }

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
