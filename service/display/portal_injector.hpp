#pragma once
// Synthesized input in a Wayland session whose compositor offers no virtual
// devices of its own (GNOME, Plasma), through the desktop's RemoteDesktop
// portal: the person allows remote input in the desktop's dialog (portals of
// version 2 give a restore token, kept in the state folder, that allows it
// again), and chooses there the screen the pointer moves on (a session that
// casts no screen moves it by steps over the desktop's outputs, as the
// compositor tells any client their size). Key codes go to the portal
// as Linux input key codes, read by the desktop's own keyboard layout (the
// key syms of "key" messages are placed as on a US keyboard); text goes as
// key syms, which the desktop types with whatever layout it has.
//
// A session the desktop closes stays closed: input is then unavailable (it is
// logged once) until the next display stream asks again; the injector never
// reports itself broken, so no dialog comes back at every message.
// Not thread-safe: one owner thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/portal/remote_desktop.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "service/display/injector.hpp"

namespace ombrel::display {

class PortalInjector final : public Injector {
 public:
  // Where the portal's restore token is kept.
  static std::filesystem::path tokenFile();
  // Why the desktop's portal gives no remote keyboard and pointer, or nothing
  // when it does (it asks nobody).
  static std::optional<std::string> unavailable();

  // Opens a remote desktop session; blocks while the person decides, until
  // `abandon` holds. Throws std::runtime_error saying why there is none.
  explicit PortalInjector(std::function<bool()> abandon = {});
  ~PortalInjector() override;

  int screenWidth() const override;
  int screenHeight() const override;
  void motion(int x, int y) override;
  void button(uint8_t button, bool down) override;
  void key(uint8_t keycode, bool down) override;
  void type(const std::string& text) override;
  std::optional<Stroke> stroke(uint32_t keysym) override;
  void flush() override;
  bool broken() const override { return false; }

 private:
  std::unique_ptr<portal::RemoteDesktopSession> session_;
  std::optional<portal::CastSource> screen_;
  // The desktop's outputs, when no screen is cast on the session.
  wayland::Box desktop_;
  xkb_context* context_ = nullptr;
  KeymapStrokes keys_;  // of a US keyboard
  bool toldClosed_ = false;
  bool toldNoScreen_ = false;
};

}  // namespace ombrel::display
