#include "service/display/portal_injector.hpp"

#include <stdexcept>
#include <utility>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "service/display/restore_token.hpp"

namespace ombrel::display {

std::filesystem::path PortalInjector::tokenFile() {
  return applicationSupportDirectory() / "remote-desktop-restore-token";
}

std::optional<std::string> PortalInjector::unavailable() {
  constexpr uint32_t wanted = portal::kKeyboardDevice | portal::kPointerDevice;
  try {
    auto offer = portal::remoteDesktopOffer();
    if ((offer.deviceTypes & wanted) == 0) return "the desktop's remote desktop portal offers no keyboard or pointer";
    return std::nullopt;
  } catch (const portal::PortalError& error) {
    return error.what();
  }
}

PortalInjector::PortalInjector(std::function<bool()> abandon) {
  portal::RemoteDesktopRequest request;
  request.restoreToken = loadRestoreToken(tokenFile());
  request.abandon = std::move(abandon);
  session_ = portal::RemoteDesktopSession::open(request);
  if (const auto& token = session_->restoreToken(); token && token != request.restoreToken)
    keepRestoreToken(tokenFile(), *token, "the remote desktop");
  for (const auto& source : session_->screens())
    if (source.width > 0 && source.height > 0) {
      screen_ = source;
      break;
    }
  // Without a screen the pointer goes by steps, over the desktop's outputs
  // as the compositor tells any client.
  if (!screen_) {
    try {
      desktop_ = wayland::Connection().layout();
    } catch (const wayland::Error&) {
      desktop_ = {};
    }
  }
  std::string devices = std::string(session_->devices() & portal::kKeyboardDevice ? " keyboard" : "") +
                        (session_->devices() & portal::kPointerDevice ? " pointer" : "");
  log("display: remote input through the desktop's remote desktop portal (version " +
      std::to_string(session_->version()) + "; " + devices.substr(devices.empty() ? 0 : 1) +
      (screen_           ? ", screen " + std::to_string(screen_->width) + "x" + std::to_string(screen_->height)
       : desktop_.empty() ? ", no screen"
                          : ", no screen: the pointer goes by steps over the desktop's " +
                                std::to_string(desktop_.width) + "x" + std::to_string(desktop_.height)) +
      ")");
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) throw std::runtime_error("xkbcommon cannot start");
  xkb_rule_names names{};
  names.layout = "us";
  xkb_keymap* keymap = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) throw std::runtime_error("no XKB keymap for a US keyboard");
  keys_ = readStrokes(keymap);
  xkb_keymap_unref(keymap);
}

PortalInjector::~PortalInjector() {
  session_.reset();
  if (context_) xkb_context_unref(context_);
}

int PortalInjector::screenWidth() const { return screen_ ? screen_->width : desktop_.width; }
int PortalInjector::screenHeight() const { return screen_ ? screen_->height : desktop_.height; }

void PortalInjector::motion(int x, int y) {
  if (screen_) return session_->pointerMotionAbsolute(screen_->node, x, y);
  if (!desktop_.empty()) return session_->pointerMotionTo(x, y);
  if (!std::exchange(toldNoScreen_, true))
    log("display: the desktop's remote desktop portal shares no screen and the desktop tells no size, so the pointer "
        "is not moved");
}

void PortalInjector::button(uint8_t button, bool down) {
  switch (button) {
    case 1: return session_->pointerButton(portal::kButtonLeft, down);
    case 2: return session_->pointerButton(portal::kButtonMiddle, down);
    case 3: return session_->pointerButton(portal::kButtonRight, down);
    // Wheel buttons are one notch each, on their press.
    case 4: if (down) session_->pointerAxisDiscrete(false, -1); return;
    case 5: if (down) session_->pointerAxisDiscrete(false, 1); return;
    case 6: if (down) session_->pointerAxisDiscrete(true, -1); return;
    case 7: if (down) session_->pointerAxisDiscrete(true, 1); return;
    default: return;
  }
}

void PortalInjector::key(uint8_t keycode, bool down) {
  // XKB key codes are the Linux ones plus 8.
  if (keycode > 8) session_->keyboardKeycode(keycode - 8, down);
}

void PortalInjector::type(const std::string& text) {
  for (char32_t cp : decodeUtf8(text)) {
    uint32_t keysym = keysymOf(cp);
    if (keysym == XKB_KEY_NoSymbol) continue;
    session_->keyboardKeysym(keysym, true);
    session_->keyboardKeysym(keysym, false);
  }
  flush();
}

std::optional<Injector::Stroke> PortalInjector::stroke(uint32_t keysym) {
  auto it = keys_.strokes.find(keysym);
  if (it == keys_.strokes.end()) return std::nullopt;
  return it->second;
}

void PortalInjector::flush() {
  session_->dispatch();
  if (auto closed = session_->closed(); closed && !std::exchange(toldClosed_, true))
    log("display: remote input is unavailable: " + *closed);
}

}  // namespace ombrel::display
