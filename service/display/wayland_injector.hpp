#pragma once
// Synthesized input in a Wayland session, through the wlroots virtual
// pointer and the virtual keyboard the compositor offers (sway and other
// wlroots compositors), on a connection of its own. The keyboard has a US
// keymap of its own; characters it lacks are bound to its spare key codes
// (one keymap upload for all a text needs). Its Caps Lock is this keyboard's
// own: the compositor keeps lock state per keyboard, so it neither reads nor
// changes the lock of the desktop's physical keyboard.
// Not thread-safe: one owner thread.
#include <map>
#include <memory>
#include <string>

#include "platform/wayland/virtual_input.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "service/display/injector.hpp"

namespace ombrel::display {

class WaylandInjector final : public Injector {
 public:
  // On the compositor named `name` (empty: $WAYLAND_DISPLAY). Throws
  // std::runtime_error when it offers no virtual pointer and keyboard.
  explicit WaylandInjector(const std::string& name = {});
  ~WaylandInjector() override;

  int screenWidth() const override;
  int screenHeight() const override;
  void motion(int x, int y) override;
  void button(uint8_t button, bool down) override;
  void key(uint8_t keycode, bool down) override;
  void type(const std::string& text) override;
  std::optional<Stroke> stroke(uint32_t keysym) override;
  void flush() override;
  bool broken() const override;

 private:
  // Binds every keysym of `keysyms` that the keymap lacks to a spare key code.
  void bindMissing(const std::vector<uint32_t>& keysyms);
  void press(const Stroke& s);

  std::unique_ptr<wayland::Connection> connection_;
  std::unique_ptr<wayland::VirtualInput> input_;
  xkb_context* context_ = nullptr;
  xkb_keymap* base_ = nullptr;  // the keymap without bindings of ours
  KeymapStrokes keys_;          // of the keymap in use
  std::map<uint32_t, uint8_t> bound_;  // keysym -> spare key code it is bound to
};

}  // namespace ombrel::display
