#pragma once
// Input on the desktop through its RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop), as GNOME's and Plasma's portals
// offer it: a portal session with a keyboard and a pointer the person
// allowed once (or that a restore token names again), and a screen cast of
// the screens on the same session, whose streams place the pointer. Keys are
// Linux input key codes (or key syms the desktop types with its own layout),
// buttons Linux input button codes.
//
// A session is used from one thread at a time. Each input call waits for the
// portal to take it (so that they reach the desktop in order); a portal that
// refuses one, or takes over two seconds, ends the session on our side.
// `dispatch()` serves the bus connection, which notices the desktop closing
// the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/portal/screen_cast.hpp"

namespace ombrel::portal {

// Device types of the portal (bits).
inline constexpr uint32_t kKeyboardDevice = 1;
inline constexpr uint32_t kPointerDevice = 2;
inline constexpr uint32_t kTouchscreenDevice = 4;

// Linux input button codes.
inline constexpr int32_t kButtonLeft = 0x110;
inline constexpr int32_t kButtonRight = 0x111;
inline constexpr int32_t kButtonMiddle = 0x112;

// What the desktop's RemoteDesktop portal offers (its properties).
struct RemoteDesktopOffer {
  uint32_t version = 0;
  uint32_t deviceTypes = 0;  // kKeyboardDevice | kPointerDevice | kTouchscreenDevice
};
// Reads the offer from the session bus. Throws PortalError (unavailable).
RemoteDesktopOffer remoteDesktopOffer();

struct RemoteDesktopRequest {
  uint32_t devices = kKeyboardDevice | kPointerDevice;
  // A screen cast of the monitors on the same session, so that the pointer
  // goes to points of a screen rather than by steps from where it is.
  bool screens = true;
  // A token from an earlier session: the same devices and screens again
  // without asking (portal version 2).
  std::optional<std::string> restoreToken;
  // 0 no token, 1 while this program runs, 2 until revoked.
  uint32_t persistMode = 2;
  // How long the person may take to allow it.
  std::chrono::milliseconds choosing{std::chrono::seconds(120)};
  // Asked while waiting for the portal: true ends the wait with PortalError abandoned.
  std::function<bool()> abandon;
};

class RemoteDesktopSession {
 public:
  // Opens a session and starts it; blocks until the portal answered. Throws PortalError.
  static std::unique_ptr<RemoteDesktopSession> open(const RemoteDesktopRequest& request);
  ~RemoteDesktopSession();  // closes the portal session
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  // The devices the person allowed.
  uint32_t devices() const;
  // The portal's version (2 and later keep what the person allowed, by token).
  uint32_t version() const;
  // The screens cast on the session (none when the portal cast none).
  const std::vector<CastSource>& screens() const;
  const std::optional<std::string>& restoreToken() const;

  // The pointer to (x, y) of the screen whose stream node is `stream`, in
  // that screen's own coordinates.
  void pointerMotionAbsolute(uint32_t stream, double x, double y);
  // The pointer by (dx, dy) from where it is.
  void pointerMotion(double dx, double dy);
  // The pointer to (x, y) of the desktop by relative motion alone, for a
  // session that casts no screen: by the step from the last point this
  // session moved it to; its first move goes far to the top left first, where
  // the desktop stops it at (0, 0). Exact while nothing else moves the
  // pointer and the desktop does not accelerate these steps.
  void pointerMotionTo(double x, double y);
  // How far the first move goes to the top left.
  static constexpr double kAnchorDistance = 100000;
  void pointerButton(int32_t button, bool down);
  // Smooth scrolling by (dx, dy) pixels; `finish` ends the scroll.
  void pointerAxis(double dx, double dy, bool finish);
  // Wheel notches: `horizontal` or vertical, positive steps down or right.
  void pointerAxisDiscrete(bool horizontal, int32_t steps);
  void keyboardKeycode(int32_t keycode, bool down);
  void keyboardKeysym(uint32_t keysym, bool down);

  // The bus connection's descriptor, for poll (readable: call dispatch()).
  int fd() const;
  // Serves the bus connection without waiting: sends what is queued, takes in signals.
  void dispatch();
  // Why the session ended on the desktop's side, once it did.
  std::optional<std::string> closed() const;

  struct Parts;

 private:
  explicit RemoteDesktopSession(std::unique_ptr<Parts> parts);
  template <class... Args>
  void notify(const char* method, const Args&... args);
  std::unique_ptr<Parts> parts_;
};

}  // namespace ombrel::portal
